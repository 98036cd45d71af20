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

//  deps (ENiGMA½'s own)
const iconv = require('iconv-lite');
const sane = require('sane');

const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const paths = require('path');
const { spawnSync } = require('child_process');
const { runProgram, signalGroup, reportsTemplateProblem, KillGraceMs } = require(
    './run_program.js'
);

exports.moduleInfo = {
    name: 'Zarnik',
    desc: 'Logon and logoff alerts for the other nodes',
    author: 'Zarnik',
};

const Programs = ['ZK120LI', 'ZK120LO', 'zk-alerts'];
const NodeFileRe = /^NODE([0-9]+)\.RA$/i;

//  Every connection ENiGMA½ has handed a node to, logged in or not, by
//  session: the caller's call once logged in.
const calls = new Map();
//  Door runs waiting in a chain or for their drop file, not started yet
//  (posted at a shutdown).
const waitingRuns = new Set();
//  What runs now: child process -> { name, deadline }.
const running = new Map();
//  Nodes whose alerts are being taken, and those to take again afterwards.
const taking = new Set();
const takeAgain = new Set();

let settings = null;
let semDir = null;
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

//  The first thing that keeps the programs from running, or null.
function programsProblem() {
    for (const name of Programs) {
        const path = paths.join(settings.programs, name);
        try {
            fs.accessSync(path, fs.constants.X_OK);
            if (!fs.statSync(path).isFile()) {
                return { path, error: 'is not a file' };
            }
        } catch (e) {
            return { path, error: e.code === 'ENOENT' ? 'does not exist' : e.message };
        }
    }
    return null;
}

//  ENiGMA½'s own node messages reach only callers who are visible and
//  available; a caller who is invisible is not announced either.
function isVisible(user) {
    return typeof user.isVisible !== 'function' || user.isVisible();
}

function isMessageable(user) {
    return (
        user.isValid() &&
        isVisible(user) &&
        (typeof user.isAvailable !== 'function' || user.isAvailable())
    );
}

//  A call's runs go one after the other, so that its logon alert is always
//  posted before its logoff alert; other calls, on the same node too, never
//  wait for them.
function onNode(name, call) {
    const run = { name, call };
    waitingRuns.add(run);
    call.runs = (call.runs || Promise.resolve())
        .then(() => runAlertProgram(run))
        .finally(() => waitingRuns.delete(run))
        .catch(err => {
            Log.warn({ node: call.node, error: err.message }, 'Zarnik: failed');
        });
}

function run(name, args, onStart) {
    return runProgram(paths.join(settings.programs, name), args, {
        cwd: settings.doorDirectory,
        timeoutMs: settings.timeoutMs,
        stopWhen: name === 'zk-alerts' ? null : reportsTemplateProblem,
        onStart: child => {
            running.set(child, { name, deadline: Date.now() + settings.timeoutMs });
            if (onStart) {
                onStart();
            }
        },
        onEnd: child => running.delete(child),
    });
}

//  True when the run went well; every failure is logged, with the program's
//  own report from standard error.
function logRun(run, what) {
    const name = paths.basename(run.program);
    if (run.stopped) {
        const how = run.killed ? 'SIGTERM, then SIGKILL' : 'SIGTERM';
        Log.warn(
            Object.assign(
                { program: run.program, pid: run.pid, reason: run.stopped, stderr: run.stderr },
                what
            ),
            `Zarnik: ${name} ${run.stopped}; stopped with everything it started ` +
                `(${how} to its process group)${run.stderr ? `: ${run.stderr}` : ''}`
        );
        return false;
    }
    if (run.reported) {
        Log.warn(
            Object.assign({ program: run.program, pid: run.pid, stderr: run.stderr }, what),
            `Zarnik: ${name} reported that it cannot post: ${run.stderr}`
        );
        return false;
    }
    if (run.leftovers) {
        Log.warn(
            Object.assign({ program: run.program, pid: run.pid, killed: run.killed }, what),
            `Zarnik: ${name} ended but left processes of its own running; stopped them ` +
                `(${run.killed ? 'SIGTERM, then SIGKILL' : 'SIGTERM'} to its process group)`
        );
    }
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
        `Zarnik: ${name} failed: ${run.stderr || reason}`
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
//  can read a caller's drop file or put one of theirs in its place. Its name
//  holds capitals and digits only: the door looks names up case-blind, so
//  no other entry there can be taken for it. (ENiGMA½'s temptmp names mix
//  the cases, which is why it is not used here.) The process number in the
//  name tells a later start whose leftover it is.
const DropDirRe = /^ZK(?:([0-9]+)X)?[0-9A-F]{8}$/;
let dropDirectory = null;
let runNumber = 0;

function makeDropDirectory() {
    const random = crypto.randomBytes(4).toString('hex').toUpperCase();
    const dir = paths.join(os.tmpdir(), `ZK${process.pid}X${random}`);
    fs.mkdirSync(dir, { mode: 0o700 });
    return dir;
}

//  A drop file of its own for every run, so that runs never share one.
function writeDropFile(write) {
    if (!dropDirectory) {
        dropDirectory = makeDropDirectory();
    }
    runNumber += 1;
    const dir = paths.join(dropDirectory, `R${runNumber}`);
    const dropFile = paths.join(dir, 'DOOR32.SYS');
    return write(dir, dropFile);
}

//  A drop-file directory left by an ENiGMA½ that was killed (or an earlier
//  version of the plug-in): this user's, and its process is gone.
function clearLeftovers() {
    const tmp = os.tmpdir();
    let names;
    try {
        names = fs.readdirSync(tmp);
    } catch (e) {
        return;
    }
    const uid = typeof process.getuid === 'function' ? process.getuid() : -1;
    for (const name of names) {
        const m = DropDirRe.exec(name);
        if (!m) {
            continue;
        }
        const dir = paths.join(tmp, name);
        try {
            const st = fs.lstatSync(dir);
            if (!st.isDirectory() || (uid >= 0 && st.uid !== uid)) {
                continue;
            }
            if (m[1] && processAlive(parseInt(m[1], 10))) {
                continue;
            }
            fs.rmSync(dir, { recursive: true, force: true });
            Log.info({ path: dir }, 'Zarnik: removed a drop-file directory left from an earlier run');
        } catch (e) {
            Log.warn(
                { path: dir, error: e.message },
                'Zarnik: cannot remove a drop-file directory left from an earlier run'
            );
        }
    }
}

function processAlive(pid) {
    if (pid === process.pid) {
        return true;
    }
    try {
        process.kill(pid, 0);
        return true;
    } catch (e) {
        return e.code === 'EPERM';
    }
}

async function runAlertProgram(entry) {
    const { name, call } = entry;
    let dropFile = '';
    try {
        dropFile = await writeDropFile(async (dir, file) => {
            await fs.promises.mkdir(dir);
            await fs.promises.writeFile(file, call.dropFile);
            return file;
        });
    } catch (e) {
        Log.warn(
            { node: call.node, path: dropFile, error: e.message },
            `Zarnik: cannot write the drop file for ${name}`
        );
        return;
    }
    noteConnections(true);
    const result = await run(name, [dropFile], () => waitingRuns.delete(entry));
    noteConnections();
    fs.promises.rm(paths.dirname(dropFile), { recursive: true, force: true }).catch(() => {});
    reportAlertRun(name, call, result);
}

function reportAlertRun(name, call, result) {
    //  Without a terminal the door writes to standard output only the screen
    //  of a drop file it cannot read.
    const shown = result.stdout.toString('latin1').trim();
    if (shown) {
        result.stderr = [result.stderr, shown].filter(Boolean).join('\n');
    }
    if (logRun(result, { node: call.node, username: call.username })) {
        Log.info(
            { node: call.node, username: call.username, program: name },
            `Zarnik: ${name} posted the alert for ${call.username} on node ${call.node}`
        );
    }
}

//  The sizes of the node files as they are now, by node.
function nodeFileSizes() {
    const sizes = new Map();
    if (!semDir) {
        return sizes;
    }
    let names;
    try {
        names = fs.readdirSync(semDir);
    } catch (e) {
        return sizes;
    }
    for (const name of names) {
        const m = NodeFileRe.exec(name);
        if (!m) {
            continue;
        }
        try {
            const st = fs.lstatSync(paths.join(semDir, name));
            if (st.isFile()) {
                sizes.set(parseInt(m[1], 10), st.size);
            }
        } catch (e) {
            //  gone meanwhile
        }
    }
    return sizes;
}

function nodeFileSize(node) {
    return nodeFileSizes().get(node) || 0;
}

function alertRunsGoing() {
    for (const what of running.values()) {
        if (what.name !== 'zk-alerts') {
            return true;
        }
    }
    return false;
}

//  ENiGMA½ gives a connection its node when it connects and tells of the
//  caller only once the password was taken (UserLogin), and it raises no
//  event of its own for a new connection that the plug-in can rely on; so
//  its list of connections is looked at whenever anything happens: at each
//  login and disconnect, before and after every run of ZK120LI and ZK120LO,
//  and whenever an alert lands in a node file. What was in the node's file
//  when the connection was first seen was meant for the caller before;
//  whatever comes after is this connection's. Only ZK120LI and ZK120LO
//  write the files, and they are started here, right after a look: while
//  none runs, a new connection's node file holds just what it held at the
//  connect. While some run, a connection that came since the last look may
//  have come before or after their alerts: the file's size at that last look
//  counts, so that an alert of theirs is shown rather than dropped.
let sizesAtLastLook = null;

function noteConnections(runStarts = false) {
    let active;
    try {
        active = getActiveConnections(AllConnections);
    } catch (e) {
        Log.warn({ error: e.message }, 'Zarnik: cannot list the connections');
        return;
    }
    const seen = new Set();
    let sizes = null;
    for (const client of active) {
        const session = sessionOf(client);
        if (session === undefined || typeof client.node !== 'number') {
            continue;
        }
        seen.add(session);
        if (calls.has(session)) {
            continue;
        }
        const node = client.node;
        sizes = sizes || nodeFileSizes();
        let staleBytes = sizes.get(node) || 0;
        if (sizesAtLastLook) {
            staleBytes = Math.min(staleBytes, sizesAtLastLook.get(node) || 0);
        }
        calls.set(session, {
            node,
            client,
            session,
            loggedIn: false,
            staleBytes,
            //  A take of the node was running: see freshPart.
            staleUnsure: taking.has(node),
            //  Alerts for the caller taken before the login.
            held: [],
            item: null,
            runs: null,
        });
    }
    //  A connection gone without its events (never in ENiGMA½ 0.4, where
    //  the disconnect is told at once) ends as a disconnect would end it.
    for (const session of Array.from(calls.keys())) {
        if (!seen.has(session)) {
            endCall(session);
        }
    }
    sizesAtLastLook = runStarts || alertRunsGoing() ? sizes || nodeFileSizes() : null;
}

//  Node's pending alerts, taken under the door's lock; empty when there are
//  none or the take failed (logged; the alerts then stay in their file).
async function takeAlerts(node) {
    Log.debug({ node }, `Zarnik: taking the alerts of node ${node}`);
    const result = await run('zk-alerts', ['take', node.toString(), semDir]);
    logRun(result, { node });
    //  Exit code 0: the file was emptied, so what came out must be shown.
    const alerts =
        !result.error && result.code === 0 && !result.stopped ? result.stdout : Buffer.alloc(0);
    Log.debug({ node, bytes: alerts.length }, `Zarnik: took the alerts of node ${node}`);
    return alerts;
}

function callOnNode(node) {
    for (const call of calls.values()) {
        if (call.node === node) {
            return call;
        }
    }
    return null;
}

//  What is to be done with node's file now: 'show' its alerts to the caller
//  logged in there, 'drop' them when nobody is connected there (they are
//  older than any call they could be shown in), or 'wait' (a caller at the
//  login prompt, or one who may not be sent messages: the alerts wait in
//  the file).
function duty(node) {
    const call = callOnNode(node);
    if (!call) {
        return 'drop';
    }
    return call.loggedIn && isMessageable(call.client.user) ? 'show' : 'wait';
}

//  Shows node's pending alerts to its caller, or drops those of a node
//  nobody is connected on, so that its file never grows.
function deliver(node) {
    if (!semDir) {
        return;
    }
    noteConnections();
    if (duty(node) === 'wait') {
        return;
    }
    if (taking.has(node)) {
        takeAgain.add(node);
        return;
    }
    taking.add(node);
    (async () => {
        try {
            do {
                takeAgain.delete(node);
                //  Measured before the look: what the file holds now was
                //  there before any connection that look does not find.
                const before = nodeFileSize(node);
                noteConnections();
                const dropping = duty(node) === 'drop';
                const alerts = await takeAlerts(node);
                noteConnections();
                if (dropping) {
                    dropUnconnected(node, alerts, before);
                } else {
                    showAlerts(node, alerts);
                }
            } while (takeAgain.has(node) && duty(node) !== 'wait');
        } catch (e) {
            Log.warn({ node, error: e.message }, 'Zarnik: failed');
        } finally {
            taking.delete(node);
            takeAgain.delete(node);
        }
    })();
}

//  A take begun when nobody was connected on node: the first `before` bytes
//  it took were in the file before any connection there, and are dropped.
//  What lies beyond them was posted while the take was on its way; a
//  connection that came to the node meanwhile may have come before it, so it
//  is that connection's (shown rather than dropped when in doubt), and
//  everything in the file from now on is the new connection's too.
function dropUnconnected(node, alerts, before) {
    const call = callOnNode(node);
    if (call && call.staleUnsure) {
        call.staleUnsure = false;
        call.staleBytes = 0;
    }
    const kept = alerts.subarray(call ? Math.min(before, alerts.length) : alerts.length);
    const dropped = alerts.length - kept.length;
    if (dropped > 0) {
        Log.info(
            { node, bytes: dropped },
            `Zarnik: alerts for node ${node}, where nobody is connected, dropped`
        );
    }
    if (kept.length === 0) {
        return;
    }
    if (call.loggedIn) {
        present(call, kept);
    } else {
        call.held.push(kept);
    }
}

//  ENiGMA½ shows the items of its interrupt queue newest first, each with its
//  own pause: alerts that arrive while an item of ours still waits there are
//  added to it, so that the caller reads them in their order, at one pause.
function stillQueued(client, item) {
    const queue = client.interruptQueue && client.interruptQueue.queue;
    return Array.isArray(queue) && queue.includes(item);
}

//  What of a take is for the caller: bytes that were in the file when the
//  connection was first seen (staleBytes of them) were meant for the caller
//  before. When a take was running then, the first take to end is that one,
//  and staleBytes alone does not say whether it took the file before the
//  connection was seen (all it took is old, and the old bytes are still in
//  the file) or after it (it took the old bytes and the first new ones): the
//  file's size now tells, and where even that cannot, everything is shown
//  rather than anything new dropped.
function freshPart(call, alerts) {
    if (call.staleUnsure) {
        call.staleUnsure = false;
        if (alerts.length < call.staleBytes) {
            if (alerts.length > 0) {
                dropStale(call, alerts.length);
            }
            return alerts.subarray(alerts.length);
        }
        if (nodeFileSize(call.node) >= call.staleBytes) {
            call.staleBytes = 0;
        }
    }
    const stale = Math.min(call.staleBytes, alerts.length);
    if (stale > 0) {
        call.staleBytes -= stale;
        dropStale(call, stale);
    }
    return alerts.subarray(stale);
}

function dropStale(call, bytes) {
    Log.info(
        { node: call.node, bytes },
        'Zarnik: alerts left from the last call on the node dropped'
    );
}

function showAlerts(node, alerts) {
    const call = callOnNode(node);
    if (!call) {
        if (alerts.length > 0) {
            Log.info(
                { node, bytes: alerts.length },
                'Zarnik: the caller left before the alerts could be shown'
            );
        }
        return;
    }
    alerts = freshPart(call, alerts);
    if (alerts.length === 0) {
        return;
    }
    if (!call.loggedIn) {
        //  A connection that came while the take ran: its alerts wait for
        //  its login.
        call.held.push(alerts);
        return;
    }
    present(call, alerts);
}

//  The pause prompt is drawn on the screen's last row (recorded on ENiGMA½
//  0.4.0): alerts added under the ones shown must end above it.
const ScreenRows = 24;

function rowsOf(text) {
    return (text.match(/\n/g) || []).length;
}

//  Queues alerts for the caller on ENiGMA½'s interrupt queue. Alerts that
//  arrive while an item of ours is on the caller's screen, its pause not
//  yet answered, are written under it on that screen, so that the one key
//  answers them all (while they fit above the pause prompt).
function present(call, alerts) {
    //  The template's own bytes: CP437 and ANSI, shown as ENiGMA½ shows art.
    const text = iconv.decode(alerts, 'cp437');
    const client = call.client;
    if (call.item && stillQueued(client, call.item)) {
        call.item.contents += text;
    } else if (
        onScreen(call) &&
        screenRows(call) + rowsOf(text) <= ScreenRows &&
        writeUnder(call, text)
    ) {
        call.pauseWatch.added += rowsOf(text);
        Log.debug(
            { node: call.node, bytes: alerts.length },
            'Zarnik: alerts shown under those on the screen, at their pause'
        );
        return;
    } else {
        call.item = { contents: text, pause: settings.pause };
        UserInterruptQueue.queue(call.item, { clients: client });
        watchForPause(call, call.item);
    }
    Log.debug({ node: call.node, bytes: alerts.length }, 'Zarnik: alerts queued for the caller');
}

//  ENiGMA½ clears the screen for an item and shows it from the top, then
//  waits at its pause prompt for a key: from the moment the item has left
//  the queue until the next key the caller presses, it is on the screen.
function watchForPause(call, item) {
    const client = call.client;
    if (!settings.pause || typeof client.on !== 'function') {
        return;
    }
    stopWatchingForPause(call);
    const onKey = () => {
        if (stillQueued(client, item)) {
            return; //  a key for the menu; the item waits for the next one
        }
        stopWatchingForPause(call);
    };
    call.pauseWatch = { item, onKey, added: 0 };
    client.on('key press', onKey);
}

//  Writes text below the alerts on the caller's screen, the cursor put back
//  at the pause prompt; false, with nothing written, where ENiGMA½ does not
//  give what that takes: a terminal that writes its strings and raw bytes,
//  and a client that tells of every key the caller presses as 'key press'
//  (ENiGMA½'s own pause waits for that event; where nothing of ENiGMA½'s
//  listens for it, the watch would never see the pause answered and would
//  write onto whatever screen came next). The alerts are then queued, each
//  with a pause of its own, as ENiGMA½ shows them.
function writeUnder(call, text) {
    const client = call.client;
    const term = client.term;
    if (
        !term ||
        typeof term.write !== 'function' ||
        typeof term.rawWrite !== 'function' ||
        typeof client.listeners !== 'function' ||
        !client.listeners('key press').some(l => l !== call.pauseWatch.onKey)
    ) {
        return false;
    }
    //  A write that fails leaves the alerts to the queue: shown again
    //  rather than lost with the take that emptied their file.
    try {
        term.rawWrite(`\x1b7\x1b[${screenRows(call) + 1};1H`);
        term.write(text);
        term.rawWrite('\x1b8');
        return true;
    } catch (e) {
        Log.warn(
            { node: call.node, error: e.message },
            'Zarnik: cannot write under the alerts on the screen; queued instead'
        );
        return false;
    }
}

//  Whether the caller has an item of ours on the screen, at its pause.
function onScreen(call) {
    const watch = call.pauseWatch;
    return !!watch && watch.item === call.item && !stillQueued(call.client, watch.item);
}

//  The rows the alerts on the screen take, from the top.
function screenRows(call) {
    return rowsOf(call.pauseWatch.item.contents) + call.pauseWatch.added;
}

function stopWatchingForPause(call) {
    if (call.pauseWatch) {
        if (typeof call.client.removeListener === 'function') {
            call.client.removeListener('key press', call.pauseWatch.onKey);
        }
        call.pauseWatch = null;
    }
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
//  login): a NODE<n>.RA that holds something brings node n's alerts to its
//  caller. The plug-in's own emptying of a file leaves it empty, and so
//  brings no second take.
function watchSemaphoreDirectory() {
    if (watcher) {
        return;
    }
    const dir = semaphoreDirectory();
    if (!dir) {
        return;
    }
    let w;
    try {
        fs.mkdirSync(dir, { recursive: true });
        w = sane(dir);
    } catch (e) {
        Log.warn({ path: dir, error: e.message }, 'Zarnik: cannot watch the semaphore directory');
        return;
    }
    watcher = w;
    semDir = dir;
    const changed = (file, root, stat) => {
        const m = NodeFileRe.exec(paths.basename(file));
        if (m && (!stat || stat.size > 0)) {
            deliver(parseInt(m[1], 10));
        }
    };
    w.on('add', changed);
    w.on('change', changed);
    w.on('error', err => {
        Log.warn(
            { path: dir, error: err.message },
            'Zarnik: watching the semaphore directory failed'
        );
        if (watcher === w) {
            watcher = null;
        }
        w.close();
    });
    Log.info({ path: dir }, 'Zarnik: watching the semaphore directory');
}

function sessionOf(client) {
    return client && client.session ? client.session.uniqueId : undefined;
}

function onUserLogin({ user }) {
    watchSemaphoreDirectory();
    noteConnections();
    let call = null;
    for (const c of calls.values()) {
        if (c.session === user.sessionId) {
            call = c;
        }
    }
    if (!call) {
        return Log.warn(
            { username: user.username },
            'Zarnik: no connection for the login; no logon alert'
        );
    }
    if (call.loggedIn) {
        return;
    }
    Object.assign(call, {
        loggedIn: true,
        username: user.username,
        dropFile: door32For(call.client),
        announced: isVisible(user),
    });
    if (call.announced) {
        onNode('ZK120LI', call);
    } else {
        Log.info(
            { node: call.node, username: call.username },
            `Zarnik: ${call.username} is invisible; no logon or logoff alert`
        );
    }
    //  What came for the caller during the login prompt, then the rest.
    const held = Buffer.concat(call.held);
    call.held = [];
    if (held.length > 0) {
        present(call, held);
    }
    deliver(call.node);
}

//  A logoff from the menu, a hang-up, an idle time-out: whichever event
//  comes first ends the call, once. A visitor who never logged in posts
//  nothing.
function endCall(session) {
    const call = calls.get(session);
    if (!call) {
        return; //  a call already ended
    }
    calls.delete(session);
    stopWatchingForPause(call);
    const held = call.held.reduce((n, b) => n + b.length, 0);
    if (held > 0) {
        Log.info(
            { node: call.node, bytes: held },
            'Zarnik: the caller left before the alerts could be shown'
        );
    }
    if (call.loggedIn && call.announced) {
        onNode('ZK120LO', call);
    }
}

//  ENiGMA½ ends (a shutdown, Ctrl+C) without waiting for the plug-in: the
//  logoffs of the callers it disconnected, and the runs that wait, are
//  posted here, once what still runs has ended or was stopped.
function finishAtExit() {
    if (watcher) {
        watcher.close();
        watcher = null;
    }
    for (const session of Array.from(calls.keys())) {
        endCall(session);
    }
    const waitFor = [];
    for (const [child, what] of running) {
        if (what.name === 'zk-alerts') {
            //  The caller it takes for is being disconnected.
            signalGroup(child.pid, 'SIGTERM');
        } else {
            waitFor.push({ pid: child.pid, deadline: what.deadline });
        }
    }
    const jobs = [];
    const byId = new Map();
    for (const { name, call } of waitingRuns) {
        try {
            const dropFile = writeDropFile((dir, file) => {
                fs.mkdirSync(dir);
                fs.writeFileSync(file, call.dropFile);
                return file;
            });
            const id = jobs.length;
            jobs.push({
                id,
                node: call.node,
                program: paths.join(settings.programs, name),
                args: [dropFile],
                cwd: settings.doorDirectory,
                timeoutMs: settings.timeoutMs,
                stopOnTemplateReport: true,
            });
            byId.set(id, { name, call });
        } catch (e) {
            Log.warn(
                { node: call.node, error: e.message },
                `Zarnik: cannot write the drop file for ${name}`
            );
        }
    }
    waitingRuns.clear();
    if (jobs.length > 0 || waitFor.length > 0) {
        const last = spawnSync(
            process.execPath,
            [paths.join(__dirname, 'run_program.js'), JSON.stringify({ jobs, waitFor })],
            {
                stdio: ['ignore', 'pipe', 'pipe'],
                timeout: 2 * (settings.timeoutMs + 2 * KillGraceMs),
            }
        );
        if (last.error || last.status !== 0) {
            Log.warn(
                { error: last.error ? last.error.message : (last.stderr || '').toString() },
                'Zarnik: the logoffs of the callers ENiGMA½ disconnected may not all be posted'
            );
        }
        for (const line of (last.stdout || '').toString().split('\n')) {
            if (!line) {
                continue;
            }
            //  The run as runProgram gave it, but for its error and output.
            const r = JSON.parse(line);
            const { name, call } = byId.get(r.id);
            reportAlertRun(
                name,
                call,
                Object.assign(r, {
                    error: r.error ? new Error(r.error) : null,
                    stdout: Buffer.from(r.stdout, 'latin1'),
                })
            );
        }
    }
    if (dropDirectory) {
        fs.rmSync(dropDirectory, { recursive: true, force: true });
    }
}

//  systemd, and the unit file that comes with ENiGMA½, stop ENiGMA½ with
//  SIGTERM, which ENiGMA½ does not handle: it would end on the spot, with
//  none of the callers on announced as logged off. It is taken here as the
//  SIGINT that ENiGMA½ shuts down on (telling every caller, disconnecting
//  them, exiting), after which their logoffs are posted as on any shutdown.
function onSigterm() {
    Log.info('Zarnik: SIGTERM; shutting ENiGMA½ down as on SIGINT');
    if (process.listenerCount('SIGINT') > 0) {
        process.kill(process.pid, 'SIGINT');
    } else {
        process.exit(128 + 15);
    }
}

exports.moduleInitialize = (initInfo, cb) => {
    settings = readSettings();
    if (!settings) {
        Log.warn('Zarnik: no zarnik block with a doorDirectory in config.hjson; not active');
        return cb(null);
    }
    const problem = programsProblem();
    if (problem) {
        Log.error(
            { path: problem.path, error: problem.error, programs: settings.programs },
            `Zarnik: ${problem.path} ${problem.error}; set programs in the zarnik ` +
                'block of config.hjson to where ZK120LI, ZK120LO and zk-alerts are; not active'
        );
        return cb(null);
    }
    if (!settings.pause) {
        Log.warn(
            'Zarnik: pause is false: ENiGMA½ redraws the menu over the alerts at once, ' +
                'so a caller at a menu cannot read them'
        );
    }
    clearLeftovers();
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
    process.once('exit', guarded(finishAtExit));
    process.on('SIGTERM', guarded(onSigterm));
    watchSemaphoreDirectory();
    Log.info(
        { doorDirectory: settings.doorDirectory, programs: settings.programs },
        'Zarnik: active'
    );
    return cb(null);
};
