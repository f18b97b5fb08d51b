'use strict';

module.exports = require('./build/Release/talvorin.node');
