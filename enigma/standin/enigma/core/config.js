'use strict';

//  Stand-in of ENiGMA½'s core/config.js: get() is config.hjson as read.

let config = {};

exports.init = value => {
    config = value;
};

exports.get = () => config;
