# Shared by binding.gyp and the sanitizer build in test/asan/.
{
  'sources': [
    'src/module.cc',
    'src/socket.cc',
    'src/errors.cc',
    'src/receive.cc',
    'src/send.cc',
    'src/control.cc',
    'src/options.cc',
    'src/netns.cc',
  ],
  # A worker may stop inside any method: an error that can no longer be
  # thrown into its stopping environment is dropped instead of aborting.
  'defines': ['NAPI_VERSION=8', 'NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS'],
  'cflags!': ['-fno-exceptions'],
  'cflags_cc!': ['-fno-exceptions', '-std=gnu++17', '-std=gnu++20'],
  'cflags': ['-Wall', '-Wextra'],
  'cflags_cc': ['-std=c++17', '-fexceptions', '-Wall', '-Wextra'],
}
