# The add-on built with AddressSanitizer and UndefinedBehaviorSanitizer, into
# test/asan/build/Release/talvorin.node; run by test/asan/run.sh.
{
  'targets': [
    {
      'target_name': 'talvorin',
      'includes': ['../../talvorin.gypi'],
      'include_dirs': ["<!(node -p \"require('node-addon-api').include_dir\")"],
      'defines': ['NAPI_CPP_EXCEPTIONS', 'NODE_ADDON_API_DISABLE_DEPRECATED'],
      'cflags': ['-fsanitize=address,undefined', '-fno-omit-frame-pointer', '-g', '-O1'],
      'ldflags': ['-fsanitize=address,undefined'],
    },
  ],
}
