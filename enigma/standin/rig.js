'use strict';

//  A stand-in ENiGMA½ with the plug-in installed, Zarnik's built programs and
//  a door directory, all in a directory of their own; callers driven over
//  IPC. See enigma/main.js for what the stand-in does.

const assert = require('assert');
const fs = require('fs');
const os = require('os');
const paths = require('path');
const { fork } = require('child_process');

const Here = __dirname;
const Logon = ' has just logged into Node ';
const Logoff = ' has just logged off Node ';

class Rig {
    //  build: the build directory (ZK120LI, ZK120LO, zk-alerts);
    //  source: the source tree (the plug-in, the example templates).
    constructor(build, source) {
        this.build = build;
        this.source = source;
        this.root = fs.mkdtempSync(paths.join(os.tmpdir(), 'zk-standin-'));
        this.enigma = paths.join(this.root, 'enigma');
        this.door = paths.join(this.root, 'door');
        this.sem = paths.join(this.door, 'sem');
        this.bin = paths.join(this.root, 'bin');
        this.tmp = paths.join(this.root, 'tmp');
        this.logs = paths.join(this.root, 'logs');
        fs.cpSync(paths.join(Here, 'enigma'), this.enigma, { recursive: true });
        fs.mkdirSync(paths.join(this.enigma, 'mods'));
        fs.cpSync(paths.join(source, 'enigma', 'zarnik'), paths.join(this.enigma, 'mods', 'zarnik'), {
            recursive: true,
        });
        fs.mkdirSync(this.sem, { recursive: true });
        fs.mkdirSync(this.bin);
        fs.mkdirSync(this.tmp);
        for (const name of ['ZARNIKT.ANS', 'ZARNIKT.ASC']) {
            fs.copyFileSync(paths.join(source, 'examples', name), paths.join(this.door, name));
        }
        fs.writeFileSync(paths.join(this.door, 'ZK.CFG'), `${this.sem}\r\n4\r\n`);
        for (const name of ['ZK120LI', 'ZK120LO', 'zk-alerts']) {
            this.program(name);
        }
        this.template = fs
            .readFileSync(paths.join(this.door, 'ZARNIKT.ANS'))
            .toString('latin1')
            .split(/\r\n|\r|\n/)
            .slice(0, 6);
        this.child = null;
        this.events = [];
        this.waiters = [];
        this.out = new Map();
        this.nextId = 1;
        this.autoAnswer = new Set();
    }

    //  A program as the plug-in finds it: the built one, or a script (given
    //  its text, with $REAL for the built program's path).
    program(name, script) {
        const path = paths.join(this.bin, name);
        fs.rmSync(path, { force: true });
        if (script) {
            fs.writeFileSync(path, script.replace(/\$REAL/g, paths.join(this.build, name)), {
                mode: 0o755,
            });
        } else {
            fs.symlinkSync(paths.join(this.build, name), path);
        }
        return path;
    }

    //  The alert ZK120LI (Logon) or ZK120LO (Logoff) posts for name on node.
    alert(name, message, node) {
        const lines = this.template.slice();
        lines[2] += name + message + node;
        return Buffer.from(lines.map(l => l + '\r\n').join(''), 'latin1');
    }

    nodeFile(n) {
        const path = paths.join(this.sem, `NODE${n}.RA`);
        return fs.existsSync(path) ? fs.readFileSync(path) : Buffer.alloc(0);
    }

    async start(zarnik = {}, standin = {}) {
        const config = {
            general: { boardName: 'Rig BBS' },
            paths: { logs: this.logs },
            zarnik: Object.assign({ doorDirectory: this.door, programs: this.bin }, zarnik),
            standin,
        };
        const file = paths.join(this.root, 'config.json');
        fs.writeFileSync(file, JSON.stringify(config));
        this.events = [];
        this.exited = new Promise(resolve => {
            this.child = fork(paths.join(this.enigma, 'main.js'), [file], {
                env: Object.assign({}, process.env, { TMPDIR: this.tmp }),
                stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
            });
            this.child.on('exit', (code, signal) => resolve({ code, signal }));
        });
        this.child.on('message', m => this.onEvent(m));
        await this.waitFor(e => e.ev === 'started', 'the plug-in started');
    }

    onEvent(m) {
        if (m.ev === 'out') {
            const old = this.out.get(m.tag) || Buffer.alloc(0);
            this.out.set(m.tag, Buffer.concat([old, Buffer.from(m.data, 'base64')]));
        }
        this.events.push(m);
        if (m.ev === 'pause' && this.autoAnswer.has(m.tag)) {
            this.send('key', { tag: m.tag, ch: ' ' });
        }
        for (const w of this.waiters.slice()) {
            if (w.pred(m)) {
                this.waiters.splice(this.waiters.indexOf(w), 1);
                clearTimeout(w.timer);
                w.resolve(m);
            }
        }
    }

    //  The first event, already heard or still to come, that pred accepts.
    waitFor(pred, what, ms = 30000, from = 0) {
        const seen = this.events.slice(from).find(pred);
        if (seen) {
            return Promise.resolve(seen);
        }
        return new Promise((resolve, reject) => {
            const w = { pred, resolve };
            w.timer = setTimeout(() => {
                this.waiters.splice(this.waiters.indexOf(w), 1);
                reject(new Error(`not within ${ms / 1000} s: ${what}`));
            }, ms);
            this.waiters.push(w);
        });
    }

    //  Until fn() holds, looked at again at each event the stand-in sends
    //  (every log entry among them).
    async waitUntil(fn, what, ms = 30000) {
        if (!fn()) {
            await this.waitFor(() => fn(), what, ms, this.events.length);
        }
    }

    send(op, args = {}) {
        const id = this.nextId++;
        this.child.send(Object.assign({ op, id }, args));
        return id;
    }

    async request(op, args = {}) {
        const id = this.send(op, args);
        const done = await this.waitFor(e => e.ev === 'done' && e.id === id, `${op} answered`);
        assert.ok(!done.error, done.error);
        return done;
    }

    logEntries() {
        return this.events.filter(e => e.ev === 'log').map(e => e.entry);
    }

    zarnik(re) {
        return this.logEntries().filter(e => re.test(e.msg));
    }

    waitLog(re, what, ms, from = 0) {
        return this.waitFor(e => e.ev === 'log' && re.test(e.entry.msg), what || String(re), ms, from).then(
            e => e.entry
        );
    }

    //  A caller on the next free node, logged in; answers every pause itself
    //  unless told otherwise.
    async caller(tag, username, { answer = true, visible, available } = {}) {
        await this.request('connect', { tag });
        const { node } = await this.request('login', {
            tag,
            userId: 100 + tag.charCodeAt(0),
            username,
            visible,
            available,
        });
        if (answer) {
            this.autoAnswer.add(tag);
        }
        return node;
    }

    screen(tag) {
        return this.out.get(tag) || Buffer.alloc(0);
    }

    //  Until bytes reach tag's screen after offset.
    async sees(tag, bytes, what, from = 0, ms = 30000) {
        if (this.screen(tag).indexOf(bytes, from) >= 0) {
            return;
        }
        await this.waitFor(
            e => e.ev === 'out' && e.tag === tag && this.screen(tag).indexOf(bytes, from) >= 0,
            what,
            ms
        );
    }

    count(tag, bytes) {
        return occurrences(this.screen(tag), bytes);
    }

    //  Whether every take of the plug-in's that began has ended.
    takesSettled() {
        return this.zarnik(/^Zarnik: taking the alerts/).length === this.zarnik(/^Zarnik: took the alerts/).length;
    }

    keys(tag) {
        return this.events.filter(e => e.ev === 'key' && e.tag === tag);
    }

    //  Stops the stand-in (SIGKILL when it is still there) and removes it all.
    async close() {
        if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
            this.child.kill('SIGKILL');
            await this.exited;
        }
        for (const w of this.waiters) {
            clearTimeout(w.timer);
        }
        //  Whatever the programs left when a test failed: the process groups
        //  of everything that still runs in this rig's directories.
        for (const pid of processesIn(this.root)) {
            try {
                process.kill(-pgidOf(pid), 'SIGKILL');
            } catch (e) {
                //  gone meanwhile
            }
        }
        fs.rmSync(this.root, { recursive: true, force: true });
    }
}

//  How often bytes occur in buffer.
function occurrences(buffer, bytes) {
    let n = 0;
    for (let i = buffer.indexOf(bytes); i >= 0; i = buffer.indexOf(bytes, i + 1)) {
        n += 1;
    }
    return n;
}

function statFields(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

function pgidOf(pid) {
    return Number(statFields(pid)[2]);
}

//  The processes for which accept(pid) is true; one that is gone meanwhile,
//  or not ours to look at, is left out.
function processes(accept) {
    const found = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^[0-9]+$/.test(name)) {
            continue;
        }
        try {
            if (accept(Number(name))) {
                found.push(Number(name));
            }
        } catch (e) {
            //  gone meanwhile, or not ours to look at
        }
    }
    return found;
}

//  Processes (other than this one) working in a directory under root.
function processesIn(root) {
    return processes(pid => {
        if (pid === process.pid) {
            return false;
        }
        const cwd = fs.readlinkSync(`/proc/${pid}/cwd`);
        return cwd === root || cwd.startsWith(root + '/');
    });
}

//  Processes whose process group is pgid.
function groupMembers(pgid) {
    return processes(pid => {
        const fields = statFields(pid);
        return Number(fields[2]) === pgid && fields[0] !== 'Z';
    });
}

//  Until fn() is true, looked at every 20 ms: for what no event tells of (a
//  file a program writes); Rig.waitUntil for what the stand-in tells.
async function until(fn, what, ms = 30000) {
    const end = Date.now() + ms;
    while (!fn()) {
        if (Date.now() > end) {
            throw new Error(`not within ${ms / 1000} s: ${what}`);
        }
        await new Promise(resolve => setTimeout(resolve, 20));
    }
}

module.exports = { Rig, Logon, Logoff, groupMembers, occurrences, until };
