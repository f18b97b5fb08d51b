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
  'defines': ['NAPI_VERSION=8'],
  'cflags!': ['-fno-exceptions'],
  'cflags_cc!': ['-fno-exceptions', '-std=gnu++17', '-std=gnu++20'],
  'cflags': ['-Wall', '-Wextra'],
  'cflags_cc': ['-std=c++17', '-fexceptions', '-Wall', '-Wextra'],
}
