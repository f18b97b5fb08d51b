'use strict';
// Shared by the tests. TALVORIN_TEST_ADDON points the suite at another build
// of the add-on (the sanitizer build of test/asan/run.sh).
const { NativeNetlink } = process.env.TALVORIN_TEST_ADDON
  ? require(process.env.TALVORIN_TEST_ADDON)
  : require('..');

module.exports = { NativeNetlink };
