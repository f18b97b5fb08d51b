{
  'targets': [
    {
      'target_name': 'talvorin',
      'includes': ['talvorin.gypi'],
      'dependencies': [
        "<!(node -p \"require('node-addon-api').targets\"):node_addon_api_except",
      ],
    },
  ],
}
