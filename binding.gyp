{
  'targets': [
    {
      'target_name': 'talvorin',
      'includes': ['talvorin.gypi'],
      # Before glibc 2.34 dlopen and dladdr are libdl's (src/module.cc).
      'libraries': ['-Wl,--push-state,--no-as-needed', '-l:libdl.so.2', '-Wl,--pop-state'],
      'dependencies': [
        "<!(node -p \"require('node-addon-api').targets\"):node_addon_api_except",
      ],
    },
  ],
}
