'use strict';

//  Stand-in of ENiGMA½'s logger: bunyan's JSON lines (name, level as a
//  number, msg, time, the fields), appended to logs/enigma-bbs.log through a
//  write stream, as bunyan's file stream does: what is still buffered when
//  the process exits is lost. Each entry also goes to the test over IPC.

const fs = require('fs');

const Levels = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60 };
let stream = null;

function write(level, args) {
    let fields = {};
    if (args.length > 0 && typeof args[0] === 'object' && args[0] !== null) {
        fields = args.shift();
    }
    const entry = Object.assign(
        { name: 'ENiGMA½', hostname: 'standin', pid: process.pid, level },
        fields,
        { msg: args.map(String).join(' '), time: new Date().toISOString(), v: 0 }
    );
    if (stream) {
        stream.write(JSON.stringify(entry) + '\n');
    }
    if (process.connected) {
        process.send({ ev: 'log', entry });
    }
}

const log = {};
for (const [name, level] of Object.entries(Levels)) {
    log[name] = (...args) => (args.length === 0 ? true : write(level, args));
}
log.child = () => log;

exports.log = log;
exports.init = path => {
    stream = fs.createWriteStream(path, { flags: 'a' });
};
