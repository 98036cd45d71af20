'use strict';

// A stand-in for the few Synchronet JavaScript interfaces Zarnik's logout
// module uses, so that the module runs under Node.js as Synchronet runs it
// at a logout: its globals (system, user, bbs, log, load, require, File,
// file_exists, ...), the settings from ctrl/modopts.ini, and system.exec()
// running the command through /bin/sh as system() does.
//
// Usage: node standin.js MODULE SBBS_DIR NODE CALLER_JSON
// CALLER_JSON: { number, name, alias, level, settings, exemptions,
// restrictions, sys_status, timeleft }, the flags named as in sbbsdefs.js
// (e.g. "settings": ["USER_ANSI"]). Synchronet's log lines go to standard
// output as "LEVEL text".

const fs = require('fs');
const os = require('os');
const vm = require('vm');
const { spawnSync } = require('child_process');

const [modulePath, sbbs, nodeText, callerJson] = process.argv.slice(2);
const node = Number(nodeText);
const caller = JSON.parse(callerJson);

// The values are the stand-in's own; the module uses only the names.
const defs = {
    SS_USERON: 1 << 0,
    USER_ANSI: 1 << 1,
    USER_QUIET: 1 << 11,
    UFLAG_Q: 1 << 16,
};
// Synchronet's own globals.
const logLevels = { LOG_ERR: 3, LOG_WARNING: 4, LOG_INFO: 6, LOG_DEBUG: 7 };
const levelNames = { 3: 'ERR', 4: 'WARNING', 6: 'INFO', 7: 'DEBUG' };
const flags = (names) => (names || []).reduce((all, name) => all | defs[name], 0);

function backslash(path) {
    return path.endsWith('/') ? path : path + '/';
}

// Synchronet's File, as far as opening, writing and reading lines go.
class File {
    constructor(name) {
        this.name = name;
        this.error = 0;
        this.fd = -1;
    }
    open(mode) {
        try {
            this.fd = fs.openSync(this.name, mode.replace('b', ''));
            return true;
        } catch (e) {
            this.error = e.errno ? -e.errno : 1;
            return false;
        }
    }
    write(text) {
        fs.writeSync(this.fd, Buffer.from(text, 'latin1'));
        return true;
    }
    readAll() {
        const text = fs.readFileSync(this.fd, 'latin1');
        const lines = text.split(/\r?\n/);
        if (lines.length && lines[lines.length - 1] === '') lines.pop();
        return lines;
    }
    close() {
        if (this.fd >= 0) fs.closeSync(this.fd);
        this.fd = -1;
    }
}

// modopts.js: one section of ctrl/modopts.ini as an object.
function modOptions(section) {
    let text;
    try {
        text = fs.readFileSync(sbbs + '/ctrl/modopts.ini', 'latin1');
    } catch (e) {
        return undefined;
    }
    const options = {};
    let inSection = false;
    for (const raw of text.split(/\r?\n/)) {
        const line = raw.trim();
        if (line.startsWith(';')) continue;
        const header = line.match(/^\[(.*)\]$/);
        if (header) {
            inSection = header[1] === section;
        } else if (inSection && line.includes('=')) {
            const at = line.indexOf('=');
            options[line.slice(0, at).trim()] = line.slice(at + 1).trim();
        }
    }
    return options;
}

const context = {
    system: {
        name: 'My BBS',
        version_notice: 'Synchronet BBS for Linux  Version 3.22a',
        ctrl_dir: sbbs + '/ctrl/',
        data_dir: sbbs + '/data/',
        temp_dir: sbbs + '/node' + node + '/temp/',
        // system()'s wait status, as Synchronet's system.exec() returns it:
        // the exit code times 256, or the number of the signal that ended it.
        exec(command) {
            const run = spawnSync('/bin/sh', ['-c', command], { stdio: 'inherit' });
            if (run.error) return -1;
            return run.signal ? os.constants.signals[run.signal] : run.status << 8;
        },
    },
    user: {
        number: caller.number,
        name: caller.name,
        alias: caller.alias,
        settings: flags(caller.settings),
        security: {
            level: caller.level,
            exemptions: flags(caller.exemptions),
            restrictions: flags(caller.restrictions),
        },
    },
    bbs: {
        node_num: node,
        sys_status: flags(caller.sys_status),
        timeleft: caller.timeleft,
        online: 0, // the line is closed when the logout module runs
    },
    log(level, text) {
        process.stdout.write((levelNames[level] || level) + ' ' + text + '\n');
    },
    require(file, symbol) {
        if (file !== 'sbbsdefs.js') throw new Error('no ' + file + ' in the stand-in');
        if (!(symbol in context)) Object.assign(context, defs);
    },
    load(scope, file, ...args) {
        if (file !== 'modopts.js') throw new Error('no ' + file + ' in the stand-in');
        return modOptions(...args);
    },
    file_exists: (path) => fs.existsSync(path) && fs.statSync(path).isFile(),
    file_isdir: (path) => fs.existsSync(path) && fs.statSync(path).isDirectory(),
    file_remove(path) {
        try {
            fs.unlinkSync(path);
            return true;
        } catch (e) {
            return false;
        }
    },
    backslash,
    File,
    ...logLevels,
};

vm.runInNewContext(fs.readFileSync(modulePath, 'utf8'), context, { filename: modulePath });
