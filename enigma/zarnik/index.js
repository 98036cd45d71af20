/* jslint node: true */
'use strict';

//  Zarnik for ENiGMA½: posts the logon and logoff alerts of every caller with
//  ZK120LI and ZK120LO, and shows each node's pending alerts to the caller on
//  that node.
//
//  Copy this folder into ENiGMA½'s mods/ and add one block to config.hjson:
//
//      zarnik: {
//          doorDirectory: /bbs/zarnik      //  where ZK.CFG and the templates are
//          programs: /usr/bin              //  where ZK120LI, ZK120LO and zk-alerts are
//      }
//
//  Optional: `pause` (true): whether the caller presses a key after the
//  alerts; `timeoutSeconds` (60): how long one program may run.

//  ENiGMA½
const Config = require('../../core/config.js').get;
const Log = require('../../core/logger.js').log;
const UserInterruptQueue = require('../../core/user_interrupt_queue.js');
const {
    getActiveConnections,
    AllConnections,
} = require('../../core/client_connections.js');

//  deps
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const paths = require('path');
const { spawn } = require('child_process');
const iconv = require('iconv-lite');

exports.moduleInfo = {
    name: 'Zarnik',
    desc: 'Logon and logoff alerts for the other nodes',
    author: 'Zarnik',
};

const NodeFileRe = /^NODE([0-9]+)\.RA$/i;

//  The calls of callers who have logged in, by session: { node, client, dropFile }.
const calls = new Map();
//  Per node, the end of the chain of work for it: door runs and takes on one
//  node run one after the other, so a call's logon alert is always posted
//  before its logoff alert.
const nodeWork = new Map();
//  Nodes whose alerts are being taken, and those to take again afterwards.
const taking = new Set();
const takeAgain = new Set();

let settings = null;
let watcher = null;

function readSettings() {
    const block = Config().zarnik;
    if (!block || typeof block.doorDirectory !== 'string' || !block.doorDirectory) {
        return null;
    }
    const timeoutSeconds = Number(block.timeoutSeconds);
    return {
        doorDirectory: paths.resolve(block.doorDirectory),
        programs: paths.resolve(
            typeof block.programs === 'string' && block.programs
                ? block.programs
                : '/usr/bin'
        ),
        pause: block.pause !== false,
        timeoutMs: (timeoutSeconds > 0 ? timeoutSeconds : 60) * 1000,
    };
}

function onNode(node, work) {
    const previous = nodeWork.get(node) || Promise.resolve();
    const next = previous
        .then(work)
        .catch(err => {
            Log.warn({ node, error: err.message }, 'Zarnik: failed');
        })
        .finally(() => {
            if (nodeWork.get(node) === next) {
                nodeWork.delete(node);
            }
        });
    nodeWork.set(node, next);
    return next;
}

//  Runs one of the programs in the door's directory, with ENiGMA½'s
//  environment and no terminal (a session of its own); resolves with what it
//  wrote and how it ended, never rejects.
function runProgram(name, args) {
    const program = paths.join(settings.programs, name);
    return new Promise(resolve => {
        const stdout = [];
        let stderr = '';
        let error = null;
        let child;
        try {
            child = spawn(program, args, {
                cwd: settings.doorDirectory,
                stdio: ['ignore', 'pipe', 'pipe'],
                detached: true,
            });
        } catch (e) {
            return resolve({ program, error: e, stdout: Buffer.alloc(0), stderr });
        }
        const timer = setTimeout(() => {
            error = new Error(`still running after ${settings.timeoutMs / 1000} s; stopped`);
            child.kill('SIGTERM');
        }, settings.timeoutMs);
        child.stdout.on('data', data => stdout.push(data));
        child.stderr.on('data', data => (stderr += data.toString('utf8')));
        child.on('error', err => (error = error || err));
        child.on('close', (code, signal) => {
            clearTimeout(timer);
            return resolve({
                program,
                code,
                signal,
                error,
                stdout: Buffer.concat(stdout),
                stderr: stderr.trim(),
            });
        });
    });
}

//  True when the run went well; every failure is logged, with the program's
//  own report from standard error.
function logRun(run, what) {
    const failed = run.error || run.code !== 0 || run.stderr;
    if (!failed) {
        return true;
    }
    const reason = run.error
        ? run.error.message
        : run.code !== 0
        ? run.signal
            ? `ended by ${run.signal}`
            : `exit code ${run.code}`
        : 'reported a problem';
    Log.warn(
        Object.assign({ program: run.program, reason, stderr: run.stderr }, what),
        `Zarnik: ${paths.basename(run.program)} failed: ${run.stderr || reason}`
    );
    return false;
}

//  The DOOR32.SYS the programs get: a local session (comm type 0, no
//  handle), so that they never touch the caller's line and a logoff is
//  posted even after the caller has hung up; the caller's names and node as
//  ENiGMA½ writes them for its own doors.
function door32For(client) {
    const user = client.user;
    return iconv.encode(
        [
            '0',
            '-1',
            '0',
            Config().general.boardName,
            user.userId.toString(),
            user.getSanitizedName('real'),
            user.getSanitizedName(),
            user.getLegacySecurityLevel().toString(),
            '60', //  ENiGMA½ keeps no time limit; the door only needs time left
            '1',
            client.node.toString(),
        ].join('\r\n') + '\r\n',
        'cp437'
    );
}

//  The drop files go to a directory of this process's own in the temporary
//  directory, made afresh (mode 0700), so that no other user of the machine
//  can read a caller's drop file or put one of theirs in its place. It is
//  named in capitals: the door looks names up case-blind, so no other entry
//  there can be taken for it.
let dropDirectory = null;

function dropFilePath(node) {
    if (!dropDirectory) {
        const random = crypto.randomBytes(4).toString('hex').toUpperCase();
        const dir = paths.join(os.tmpdir(), `ZK${random}`);
        fs.mkdirSync(dir, { mode: 0o700 });
        dropDirectory = dir;
        process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
    }
    return paths.join(dropDirectory, `NODE${node}`, 'DOOR32.SYS');
}

async function runAlertProgram(name, call) {
    let dropFile = '';
    try {
        dropFile = dropFilePath(call.node);
        await fs.promises.mkdir(paths.dirname(dropFile), { recursive: true });
        await fs.promises.writeFile(dropFile, call.dropFile);
    } catch (e) {
        Log.warn(
            { node: call.node, path: dropFile, error: e.message },
            `Zarnik: cannot write the drop file for ${name}`
        );
        return;
    }
    const run = await runProgram(name, [dropFile]);
    fs.promises.unlink(dropFile).catch(() => {});
    //  Without a terminal the door writes to standard output only the screen
    //  of a drop file it cannot read.
    const shown = run.stdout.toString('latin1').trim();
    if (shown) {
        run.stderr = [run.stderr, shown].filter(Boolean).join('\n');
    }
    if (logRun(run, { node: call.node, username: call.username })) {
        Log.info(
            { node: call.node, username: call.username, program: name },
            `Zarnik: ${name} posted the alert for ${call.username} on node ${call.node}`
        );
    }
}

//  Node's pending alerts, taken under the door's lock; empty when there are
//  none or the take failed (logged; the alerts then stay in their file).
async function takeAlerts(node) {
    const run = await runProgram('zk-alerts', ['take', node.toString()]);
    logRun(run, { node });
    //  Exit code 0: the file was emptied, so what came out must be shown.
    return !run.error && run.code === 0 ? run.stdout : Buffer.alloc(0);
}

function callOnNode(node) {
    for (const call of calls.values()) {
        if (call.node === node) {
            return call;
        }
    }
    return null;
}

//  Shows node's pending alerts to its caller, if one is logged in there and
//  the alerts left from before the call are gone.
function deliver(node) {
    const call = callOnNode(node);
    if (!call || !call.ready) {
        return;
    }
    if (taking.has(node)) {
        takeAgain.add(node);
        return;
    }
    taking.add(node);
    onNode(node, async () => {
        try {
            do {
                takeAgain.delete(node);
                const alerts = await takeAlerts(node);
                if (alerts.length > 0) {
                    showAlerts(node, alerts);
                }
            } while (takeAgain.has(node));
        } finally {
            taking.delete(node);
        }
    });
}

function showAlerts(node, alerts) {
    const call = callOnNode(node);
    const client = call && call.client;
    if (!client || !client.user || !client.user.isValid()) {
        Log.info(
            { node, bytes: alerts.length },
            'Zarnik: the caller left before the alerts could be shown'
        );
        return;
    }
    //  The template's own bytes: CP437 and ANSI, shown as ENiGMA½ shows art.
    UserInterruptQueue.queue(
        { contents: iconv.decode(alerts, 'cp437'), pause: settings.pause },
        { clients: client }
    );
    Log.debug({ node, bytes: alerts.length }, 'Zarnik: alerts queued for the caller');
}

//  The semaphore directory as ZK.CFG names it, relative to the door's
//  directory; null (logged) when there is no ZK.CFG to read.
function semaphoreDirectory() {
    const cfg = paths.join(settings.doorDirectory, 'ZK.CFG');
    let text;
    try {
        text = fs.readFileSync(cfg, 'latin1');
    } catch (e) {
        Log.warn(
            { path: cfg, error: e.message },
            'Zarnik: cannot read ZK.CFG; no alerts can be shown until it is there'
        );
        return null;
    }
    const first = text.split(/\r\n|\r|\n/)[0].replace(/\\/g, '/');
    return first ? paths.resolve(settings.doorDirectory, first) : null;
}

//  Watches the semaphore directory (once; again after a failure, at the next
//  login): a change to NODE<n>.RA brings node n's alerts to its caller.
function watchSemaphoreDirectory() {
    if (watcher) {
        return;
    }
    const dir = semaphoreDirectory();
    if (!dir) {
        return;
    }
    try {
        fs.mkdirSync(dir, { recursive: true });
        watcher = fs.watch(dir, { persistent: false }, (eventType, fileName) => {
            const m = fileName && NodeFileRe.exec(fileName.toString());
            if (m) {
                return deliver(parseInt(m[1], 10));
            }
            if (!fileName) {
                calls.forEach(call => deliver(call.node));
            }
        });
    } catch (e) {
        Log.warn(
            { path: dir, error: e.message },
            'Zarnik: cannot watch the semaphore directory'
        );
        watcher = null;
        return;
    }
    watcher.on('error', err => {
        Log.warn(
            { path: dir, error: err.message },
            'Zarnik: watching the semaphore directory failed'
        );
        watcher.close();
        watcher = null;
    });
    Log.info({ path: dir }, 'Zarnik: watching the semaphore directory');
}

function sessionOf(client) {
    return client && client.session ? client.session.uniqueId : undefined;
}

function onUserLogin({ user }) {
    const client = getActiveConnections(AllConnections).find(
        c => sessionOf(c) === user.sessionId
    );
    if (!client) {
        return Log.warn(
            { username: user.username },
            'Zarnik: no connection for the login; no logon alert'
        );
    }
    const call = {
        node: client.node,
        client,
        username: user.username,
        dropFile: door32For(client),
        ready: false,
    };
    calls.set(sessionOf(client), call);
    watchSemaphoreDirectory();
    onNode(call.node, async () => {
        //  Whatever waits on the node was meant for the last caller there.
        const stale = await takeAlerts(call.node);
        if (stale.length > 0) {
            Log.info(
                { node: call.node, bytes: stale.length },
                'Zarnik: alerts left from the last call on the node dropped'
            );
        }
        call.ready = true;
        await runAlertProgram('ZK120LI', call);
    }).then(() => deliver(call.node));
}

//  A logoff from the menu, a hang-up, an idle time-out: whichever event
//  comes first ends the call, once.
function endCall(session) {
    const call = calls.get(session);
    if (!call) {
        return; //  a visitor who never logged in, or a call already ended
    }
    calls.delete(session);
    onNode(call.node, () => runAlertProgram('ZK120LO', call));
}

exports.moduleInitialize = (initInfo, cb) => {
    settings = readSettings();
    if (!settings) {
        Log.warn('Zarnik: no zarnik block with a doorDirectory in config.hjson; not active');
        return cb(null);
    }
    const events = initInfo.events;
    const E = events.getSystemEvents();
    //  A failure in here must never reach ENiGMA½'s event loop.
    const guarded = handler => payload => {
        try {
            handler(payload);
        } catch (e) {
            Log.warn({ error: e.message }, 'Zarnik: failed');
        }
    };
    events.on(E.UserLogin, guarded(onUserLogin));
    events.on(
        E.UserLogoff,
        guarded(({ user }) => endCall(user.sessionId))
    );
    events.on(
        E.ClientDisconnected,
        guarded(({ client }) => endCall(sessionOf(client)))
    );
    watchSemaphoreDirectory();
    Log.info(
        { doorDirectory: settings.doorDirectory, programs: settings.programs },
        'Zarnik: active'
    );
    return cb(null);
};

