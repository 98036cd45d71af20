'use strict';

//  The ENiGMA½ plug-in against a stand-in of the ENiGMA½ it runs in, with
//  Zarnik's built programs.
//
//  Usage: node plugin_test.js BUILD_DIR SOURCE_DIR

const { test } = require('node:test');
const assert = require('assert');
const fs = require('fs');
const os = require('os');
const paths = require('path');
const { execFileSync } = require('child_process');
const { Rig, Logon, Logoff, groupMembers, occurrences, until } = require('./rig.js');

const [Build, Source] = process.argv.slice(2).map(p => paths.resolve(p));

async function withRig(fn) {
    const rig = new Rig(Build, Source);
    try {
        await fn(rig);
    } finally {
        await rig.close();
    }
}

test('a logon reaches the caller on the other node as the template, once', () =>
    withRig(async rig => {
        await rig.start();
        const rex = await rig.caller('R', 'Rex Ortega');
        await rig.waitLog(/^Zarnik: ZK120LI posted the alert for Rex Ortega/);
        const jade = await rig.caller('J', 'Jade Willows');
        await rig.sees('R', rig.alert('Jade Willows', Logon, jade), "Jade's logon on Rex's screen");
        await rig.request('hangup', { tag: 'J' });
        await rig.sees('R', rig.alert('Jade Willows', Logoff, jade), "Jade's logoff on Rex's screen");
        assert.strictEqual(rig.count('R', rig.alert('Jade Willows', Logon, jade)), 1);
        assert.strictEqual(rig.count('J', rig.alert('Rex Ortega', Logon, rex)), 0);
    }));

//  The wrapper posts with the real program, then waits on a child that never
//  ends; it does not exec.
const Hanging = `#!/bin/sh
"$REAL" "$@"
status=$?
echo $$ > "$0.hung"
sleep 3600
exit $status
`;
//  The same, deaf to SIGTERM.
const HangingDeaf = `#!/bin/sh
"$REAL" "$@"
trap '' TERM
echo $$ > "$0.hung"
sleep 3600
`;

for (const [what, script, killed] of [
    ['stopped with SIGTERM to its group', Hanging, false],
    ['killed with SIGKILL when deaf to SIGTERM', HangingDeaf, true],
]) {
    test(`a hung program is ${what}, logged, and the node's next work runs`, () =>
        withRig(async rig => {
            const wrapper = rig.program('ZK120LI', script);
            await rig.start({ timeoutSeconds: 30 }, { simulatedClock: true });
            const rex = await rig.caller('R', 'Rex Ortega');
            await until(() => fs.existsSync(`${wrapper}.hung`), "Rex's ZK120LI hangs");
            fs.rmSync(`${wrapper}.hung`);
            const jade = await rig.caller('J', 'Jade Willows');
            await until(() => fs.existsSync(`${wrapper}.hung`), "Jade's ZK120LI hangs");
            //  Deliveries go on while the programs hang.
            await rig.sees('R', rig.alert('Jade Willows', Logon, jade), "Jade's logon for Rex");
            //  Jade's logoff waits behind her hung logon.
            await rig.request('hangup', { tag: 'J' });
            await rig.request('tick', { ms: 30000 });
            if (killed) {
                await rig.request('tick', { ms: 5000 });
            }
            const stops = [];
            for (const name of ['Rex Ortega', 'Jade Willows']) {
                stops.push(
                    await rig.waitFor(
                        e =>
                            e.ev === 'log' &&
                            e.entry.username === name &&
                            /^Zarnik: ZK120LI still running after 30 s; stopped with everything/.test(
                                e.entry.msg
                            ),
                        `the stop of ${name}'s ZK120LI`
                    )
                );
            }
            for (const { entry } of stops) {
                assert.strictEqual(entry.level, 40);
                assert.strictEqual(/then SIGKILL/.test(entry.msg), killed, entry.msg);
                assert.deepStrictEqual(groupMembers(entry.pid), [], 'nothing of the wrapper is left');
            }
            await rig.sees('R', rig.alert('Jade Willows', Logoff, jade), "Jade's logoff for Rex");
            assert.ok(rex > 0);
        }));
}

test('what a program leaves running when it ends is stopped with it; its alert counts', () =>
    withRig(async rig => {
        rig.program('ZK120LI', `#!/bin/sh
sleep 3600 &
exec "$REAL" "$@"
`);
        await rig.start();
        await rig.caller('R', 'Rex Ortega');
        const left = await rig.waitLog(/^Zarnik: ZK120LI ended but left processes of its own running/);
        assert.strictEqual(left.level, 40);
        await rig.waitLog(/^Zarnik: ZK120LI posted the alert for Rex Ortega/);
        assert.deepStrictEqual(groupMembers(left.pid), []);
    }));

const Stale = Buffer.from('\x1b[1;31mSTALE ALERT FROM AN EARLIER CALL\x1b[0m\r\n', 'latin1');

//  zk-alerts slow to start for one node (a loaded machine): the other
//  caller's logon lands in that node's file before its take runs.
const SlowTake = node => `#!/bin/sh
if [ "$1" = take ] && [ "$2" = ${node} ]; then sleep 0.3; fi
exec "$REAL" "$@"
`;

test('logins at the same moment: each caller sees the other once, and nothing from before', () =>
    withRig(async rig => {
        await rig.start();
        for (let round = 1; round <= 6; ++round) {
            rig.program('zk-alerts', SlowTake(round % 2 ? 2 : 1));
            //  The last round's logoffs, posted to nodes nobody is on, have
            //  been dropped: what is appended now stands for what an earlier
            //  call left.
            await until(() => rig.nodeFile(1).length === 0 && rig.nodeFile(2).length === 0 &&
                rig.takesSettled(), 'the last round\'s logoffs dropped');
            for (const n of [1, 2]) {
                fs.appendFileSync(paths.join(rig.sem, `NODE${n}.RA`), Stale);
            }
            const from = { R: rig.screen('R').length, J: rig.screen('J').length };
            //  Both in the same turn of ENiGMA½'s event loop.
            rig.send('connect', { tag: 'R' });
            rig.send('connect', { tag: 'J' });
            const logins = [
                rig.send('login', { tag: 'R', userId: 2, username: 'Rex Ortega' }),
                rig.send('login', { tag: 'J', userId: 1, username: 'Jade Willows' }),
            ];
            const nodes = [];
            for (const id of logins) {
                nodes.push((await rig.waitFor(e => e.ev === 'done' && e.id === id, 'logged in')).node);
            }
            rig.autoAnswer.add('R');
            rig.autoAnswer.add('J');
            const [rex, jade] = nodes;
            await rig.sees('R', rig.alert('Jade Willows', Logon, jade), `round ${round}: Jade's logon for Rex`, from.R);
            await rig.sees('J', rig.alert('Rex Ortega', Logon, rex), `round ${round}: Rex's logon for Jade`, from.J);
            const posted = rig.zarnik(/^Zarnik: ZK120LO posted/).length;
            rig.send('hangup', { tag: 'R' });
            await rig.request('hangup', { tag: 'J' });
            await rig.waitUntil(() => rig.zarnik(/^Zarnik: ZK120LO posted/).length === posted + 2, 'both logoffs posted');
        }
        for (const [tag, other, name] of [['R', 'J', 'Jade Willows'], ['J', 'R', 'Rex Ortega']]) {
            assert.strictEqual(rig.screen(tag).indexOf(Stale.subarray(0, 20)), -1, `${tag} saw an alert from before`);
            assert.strictEqual(rig.count(tag, Buffer.from(name + Logon, 'latin1')), 6, `${tag} saw ${name} log on`);
            assert.strictEqual(rig.count(tag, Buffer.from(name + Logoff, 'latin1')), 0, `${tag} saw a logoff of before`);
            assert.ok(other);
        }
        assert.ok(rig.zarnik(/^Zarnik: alerts (left from the last call on the node|for node [12], where nobody is connected,) dropped/).length >= 12);
    }));

test('alerts queued while a caller is busy come oldest first, at one pause, no key lost', () =>
    withRig(async rig => {
        await rig.start();
        await rig.caller('J', 'Jade Willows', { answer: false });
        await rig.request('key', { tag: 'J', ch: 'R' });
        await rig.waitFor(e => e.ev === 'menu' && e.tag === 'J' && e.menu === 'messageReader', 'Jade reads');
        const from = rig.screen('J').length;
        const expected = [];
        for (let i = 0; i < 4; ++i) {
            const before = rig.zarnik(/^Zarnik: ZK120LO posted/).length;
            const rex = await rig.caller('R', 'Rex Ortega');
            await rig.request('hangup', { tag: 'R' });
            await rig.waitUntil(() => rig.zarnik(/^Zarnik: ZK120LO posted/).length > before, 'Rex logged off');
            expected.push(rig.alert('Rex Ortega', Logon, rex), rig.alert('Rex Ortega', Logoff, rex));
        }
        //  Every alert has been taken and queued for Jade, none shown yet.
        const total = expected.reduce((n, a) => n + a.length, 0);
        const queued = () =>
            rig
                .zarnik(/^Zarnik: alerts queued for the caller/)
                .filter(e => e.node === 1)
                .reduce((n, e) => n + e.bytes, 0);
        await rig.waitUntil(() => queued() === total, 'the alerts queued for Jade');
        assert.strictEqual(rig.events.filter(e => e.ev === 'pause' && e.tag === 'J').length, 0);
        await rig.request('key', { tag: 'J', ch: 'Q' });
        await rig.waitFor(e => e.ev === 'pause' && e.tag === 'J', 'the pause after the alerts');
        let at = from;
        for (const [k, alert] of expected.entries()) {
            const i = rig.screen('J').indexOf(alert, at);
            assert.ok(i >= 0, `alert ${k + 1} of ${expected.length} shown, after the one before`);
            at = i + alert.length;
        }
        //  The first key answers the one pause, the next reaches the menu.
        await rig.request('key', { tag: 'J', ch: 'D' });
        await rig.waitFor(e => e.ev === 'menu' && e.tag === 'J' && e.menu === 'mainMenu', 'the main menu back');
        await rig.request('key', { tag: 'J', ch: 'D' });
        await rig.waitFor(e => e.ev === 'menu' && e.tag === 'J' && e.menu === 'doorMenu', 'the doors menu');
        assert.deepStrictEqual(
            rig.keys('J').map(k => k.to),
            ['mainMenu', 'messageReader', 'pause', 'mainMenu']
        );
        assert.strictEqual(rig.events.filter(e => e.ev === 'pause' && e.tag === 'J').length, 1);
        for (const alert of expected.slice(0, 2)) {
            assert.strictEqual(rig.count('J', alert), 4, 'each of the four calls shown once');
        }
        //  The plug-in's own emptying of the file brings no second take: once
        //  the watcher has told of the file left empty, no take followed the
        //  last one that brought alerts.
        const isTake = e => e.ev === 'log' && e.entry.node === 1 && /^Zarnik: taking/.test(e.entry.msg);
        const lastShown = rig.events.map(e => e.ev === 'log' && e.entry.node === 1 &&
            /^Zarnik: alerts queued/.test(e.entry.msg)).lastIndexOf(true);
        const emptied = await rig.waitFor(
            e => e.ev === 'watched' && /^NODE1\.RA$/i.test(e.file) && e.size === 0,
            'the watcher telling of NODE1.RA emptied', 30000, lastShown + 1);
        const after = rig.events.slice(lastShown + 1, rig.events.indexOf(emptied));
        assert.deepStrictEqual(after.filter(isTake), [], 'a take after the file was emptied');
    }));

//  ZK120LO slow to start: still running when ENiGMA½ exits.
const SlowLogoff = `#!/bin/sh
sleep 0.4
exec "$REAL" "$@"
`;

//  SIGTERM is how systemd stops ENiGMA½.
for (const [what, slow, shutdownMs, signal] of [
    ['before its logoffs start', false, 0, 'SIGINT'],
    ['while its logoffs run', true, 100, 'SIGINT'],
    ['by SIGTERM', false, 0, 'SIGTERM'],
    ['by SIGTERM while its logoffs run', true, 100, 'SIGTERM'],
]) {
    test(`a shutdown ${what} posts every caller's logoff once and leaves nothing behind`, () =>
        withRig(async rig => {
            if (slow) {
                rig.program('ZK120LO', SlowLogoff);
            }
            await rig.start({}, { shutdownMs });
            const names = { A: 'Ann Archer', B: 'Bob Baker', C: 'Cy Cole' };
            const nodes = {};
            for (const tag of Object.keys(names)) {
                nodes[tag] = await rig.caller(tag, names[tag]);
                await rig.waitLog(new RegExp(`^Zarnik: ZK120LI posted the alert for ${names[tag]}`));
            }
            //  Every logon has been shown, so the files hold only what the
            //  shutdown brings.
            for (const tag of Object.keys(names)) {
                for (const other of Object.keys(names).filter(t => t < tag)) {
                    await rig.sees(other, rig.alert(names[tag], Logon, nodes[tag]), `${tag}'s logon for ${other}`);
                }
            }
            rig.child.kill(signal);
            const ended = await rig.exited;
            assert.deepStrictEqual(ended, { code: 0, signal: null }, 'ENiGMA½ shut down as on SIGINT');
            for (let n = 1; n <= 4; ++n) {
                const file = rig.nodeFile(n);
                for (const tag of Object.keys(names)) {
                    const alert = rig.alert(names[tag], Logoff, nodes[tag]);
                    assert.strictEqual(
                        occurrences(file, alert),
                        nodes[tag] === n ? 0 : 1,
                        `${names[tag]}'s logoff in NODE${n}.RA`
                    );
                }
            }
            assert.deepStrictEqual(fs.readdirSync(rig.tmp), [], 'the drop-file directory is gone');
        }));
}

test('drop-file directories a killed ENiGMA½ left are removed at the next start, no one else\'s', () =>
    withRig(async rig => {
        await rig.start();
        await rig.caller('R', 'Rex Ortega');
        await rig.waitLog(/^Zarnik: ZK120LI posted the alert for Rex Ortega/);
        const [left] = fs.readdirSync(rig.tmp);
        assert.match(left, /^ZK[0-9]+X[0-9A-F]{8}$/);
        rig.child.kill('SIGKILL');
        await rig.exited;
        //  A running ENiGMA½'s (this test's process stands in for it) and
        //  another program's stay.
        const alive = `ZK${process.pid}X0123ABCD`;
        fs.mkdirSync(paths.join(rig.tmp, alive));
        fs.mkdirSync(paths.join(rig.tmp, 'ZKnotours'));
        await rig.start();
        const removed = rig.zarnik(/^Zarnik: removed a drop-file directory left from an earlier run/);
        assert.deepStrictEqual(removed.map(e => e.path), [paths.join(rig.tmp, left)]);
        assert.deepStrictEqual(fs.readdirSync(rig.tmp).sort(), [alive, 'ZKnotours'].sort());
    }));

test('without its programs the plug-in says which path is wrong and is not active', () =>
    withRig(async rig => {
        for (const [programs, path] of [
            [paths.join(rig.root, 'nowhere'), paths.join(rig.root, 'nowhere', 'ZK120LI')],
            [rig.bin, paths.join(rig.bin, 'zk-alerts')],
        ]) {
            fs.rmSync(paths.join(rig.bin, 'zk-alerts'), { force: true });
            await rig.start({ programs });
            const [error] = rig.zarnik(/^Zarnik: /);
            assert.strictEqual(error.level, 50);
            assert.strictEqual(error.path, path);
            assert.ok(error.msg.startsWith(`Zarnik: ${path} does not exist;`), error.msg);
            assert.deepStrictEqual(rig.zarnik(/^Zarnik: active/), []);
            rig.child.kill('SIGINT');
            await rig.exited;
        }
    }));

test('pause: false is said at the start to leave the alerts unreadable at a menu', () =>
    withRig(async rig => {
        await rig.start({ pause: false });
        const [warning] = rig.zarnik(/^Zarnik: pause is false/);
        assert.strictEqual(warning.level, 40);
        assert.strictEqual(rig.zarnik(/^Zarnik: active/).length, 1);
    }));

test('an invisible caller is not announced; an unavailable one gets the alerts once available', () =>
    withRig(async rig => {
        await rig.start();
        const rex = await rig.caller('R', 'Rex Ortega');
        await rig.waitLog(/^Zarnik: ZK120LI posted the alert for Rex Ortega/);
        await rig.caller('J', 'Jade Willows', { visible: false });
        await rig.waitLog(/^Zarnik: Jade Willows is invisible; no logon or logoff alert/);
        await rig.request('hangup', { tag: 'J' });
        //  Rex unavailable: Ann's logon waits in his node's file.
        await rig.request('set', { tag: 'R', available: false });
        const ann = await rig.caller('A', 'Ann Archer');
        await rig.waitLog(/^Zarnik: ZK120LI posted the alert for Ann Archer/);
        const annLogon = rig.alert('Ann Archer', Logon, ann);
        await until(() => rig.nodeFile(rex).indexOf(annLogon) >= 0, "Ann's logon in Rex's file");
        await rig.request('set', { tag: 'R', available: true });
        const from = rig.screen('R').length;
        const bob = await rig.caller('B', 'Bob Baker');
        const bobLogon = rig.alert('Bob Baker', Logon, bob);
        await rig.sees('R', bobLogon, "Bob's logon for Rex");
        //  Ann's came with Bob's, before it, in one piece.
        const screen = rig.screen('R');
        assert.strictEqual(screen.indexOf(Buffer.concat([annLogon, bobLogon]), from) >= 0, true);
        assert.strictEqual(rig.count('R', annLogon), 1);
        for (const tag of ['R', 'A', 'B']) {
            assert.strictEqual(rig.screen(tag).indexOf(Buffer.from('Jade Willows', 'latin1')), -1);
        }
        for (let n = 1; n <= 4; ++n) {
            assert.strictEqual(rig.nodeFile(n).indexOf(Buffer.from('Jade Willows', 'latin1')), -1);
        }
    }));

//  The door as it is with a screen for the sysop (ZK_CONSOLE): its report,
//  then its message's pause.
const PausesAfterItsReport = `#!/bin/sh
"$REAL" "$@"
sleep 3600
`;

for (const [what, script] of [
    ['ends after its report', null],
    ['pauses after its report', PausesAfterItsReport],
]) {
    test(`a missing template is logged with the door's report, and nobody waits out its pause (the door ${what})`, () =>
        withRig(async rig => {
            fs.rmSync(paths.join(rig.door, 'ZARNIKT.ANS'));
            if (script) {
                rig.program('ZK120LI', script);
                rig.program('ZK120LO', script);
            }
            //  ENiGMA½'s clock stands still: no time-out ends a run here.
            await rig.start({}, { simulatedClock: true });
            await rig.caller('R', 'Rex Ortega');
            const stop = await rig.waitLog(/^Zarnik: ZK120LI reported that it cannot post/);
            assert.strictEqual(stop.level, 40);
            assert.ok(stop.msg.includes(`${paths.join(rig.door, 'ZARNIKT.ANS')} does not exist`), stop.msg);
            //  The node's next work runs at once: the logoff is stopped the same way.
            await rig.request('hangup', { tag: 'R' });
            await rig.waitLog(/^Zarnik: ZK120LO reported that it cannot post/);
            assert.deepStrictEqual(rig.zarnik(/still running|left processes|failed/), []);
            if (script) {
                assert.deepStrictEqual(groupMembers(stop.pid), [], 'nothing of the pausing door is left');
            }
        }));
}

test('a caller still at the login prompt gets what came since the connect, not what was there before', () =>
    withRig(async rig => {
        await rig.start();
        fs.appendFileSync(paths.join(rig.sem, 'NODE1.RA'), Stale);
        //  Bob connects and sits at the password prompt (on node 1).
        assert.strictEqual((await rig.request('connect', { tag: 'B' })).node, 1);
        const ann = await rig.caller('A', 'Ann Archer');
        const cy = await rig.caller('C', 'Cy Cole');
        await rig.request('hangup', { tag: 'C' });
        const meant = [rig.alert('Ann Archer', Logon, ann), rig.alert('Cy Cole', Logon, cy),
            rig.alert('Cy Cole', Logoff, cy)];
        await until(() => meant.every(a => rig.nodeFile(1).indexOf(a) >= 0), 'all three in NODE1.RA');
        await rig.request('login', { tag: 'B', userId: 7, username: 'Bob Baker' });
        rig.autoAnswer.add('B');
        for (const alert of meant) {
            await rig.sees('B', alert, 'what came while Bob was at the prompt', 0, 10000);
            assert.strictEqual(rig.count('B', alert), 1);
        }
        assert.strictEqual(rig.screen('B').indexOf(Stale.subarray(0, 20)), -1, 'what was there before');
    }));

//  The program, run for caller, waits (PROGRAM.held there) until the test
//  writes a line to its FIFO.
const HeldFor = caller => `#!/bin/sh
if grep -q '${caller}' "$1"; then : > "$0.held"; read go < "$0.fifo"; fi
exec "$REAL" "$@"
`;

function holdProgram(rig, name, caller) {
    const wrapper = rig.program(name, HeldFor(caller));
    execFileSync('mkfifo', [`${wrapper}.fifo`]);
    const release = () => fs.writeFileSync(`${wrapper}.fifo`, 'go\n');
    release.held = () => fs.existsSync(`${wrapper}.held`);
    return release;
}

test('a connection that comes while a run is under way gets the alert that run writes after it', () =>
    withRig(async rig => {
        const release = holdProgram(rig, 'ZK120LI', 'Ann Archer');
        await rig.start();
        const ann = await rig.caller('A', 'Ann Archer');
        //  Ann's ZK120LI has started and waits, nothing else runs; Bob
        //  connects meanwhile.
        await until(() => release.held() && rig.takesSettled(), "Ann's ZK120LI waits");
        assert.strictEqual((await rig.request('connect', { tag: 'B' })).node, 2);
        release();
        const logon = rig.alert('Ann Archer', Logon, ann);
        await until(() => rig.nodeFile(2).indexOf(logon) >= 0, "Ann's logon in NODE2.RA");
        await rig.waitLog(/^Zarnik: ZK120LI posted the alert for Ann Archer/);
        await rig.request('login', { tag: 'B', userId: 7, username: 'Bob Baker' });
        rig.autoAnswer.add('B');
        await rig.sees('B', logon, "Ann's logon for Bob", 0, 10000);
    }));

test('alerts that come while some are on the screen join them under the one pause, while they fit', () =>
    withRig(async rig => {
        await rig.start();
        await rig.caller('J', 'Jade Willows', { answer: false });
        const rex = await rig.caller('R', 'Rex Ortega');
        await rig.waitFor(e => e.ev === 'pause' && e.tag === 'J', 'the pause after Rex\'s logon');
        //  Each next alert lands while the pause waits: three fit under it.
        const ann = await rig.caller('A', 'Ann Archer');
        const joined = [rig.alert('Ann Archer', Logon, ann), rig.alert('Rex Ortega', Logoff, rex),
            rig.alert('Ann Archer', Logoff, ann)];
        //  Each on the rows under the one before, the cursor put back at the prompt.
        const under = joined.map((alert, i) => Buffer.concat([
            Buffer.from(`\x1b7\x1b[${7 + 6 * i};1H`, 'latin1'), alert, Buffer.from('\x1b8', 'latin1')]));
        await rig.sees('J', under[0], "Ann's logon under the pause, on rows 7-12");
        await rig.request('hangup', { tag: 'R' });
        await rig.sees('J', under[1], "Rex's logoff under the pause, on rows 13-18");
        await rig.request('hangup', { tag: 'A' });
        await rig.sees('J', under[2], "Ann's logoff under the pause, on rows 19-24");
        //  A fifth does not fit: it waits for a pause of its own.
        const bob = await rig.caller('B', 'Bob Baker');
        const bobLogon = rig.alert('Bob Baker', Logon, bob);
        await rig.waitUntil(() => rig.zarnik(/^Zarnik: alerts queued for the caller/).filter(e => e.node === 1).length === 2,
            "Bob's logon queued for Jade");
        assert.strictEqual(rig.count('J', bobLogon), 0);
        assert.strictEqual(rig.events.filter(e => e.ev === 'pause' && e.tag === 'J').length, 1);
        const answered = rig.events.length;
        await rig.request('key', { tag: 'J', ch: ' ' });
        await rig.sees('J', bobLogon, "Bob's logon after the pause");
        await rig.waitFor(e => e.ev === 'pause' && e.tag === 'J', 'its pause', 30000, answered);
        assert.strictEqual(rig.events.filter(e => e.ev === 'pause' && e.tag === 'J').length, 2);
        await rig.request('key', { tag: 'J', ch: ' ' });
        await rig.request('key', { tag: 'J', ch: 'D' });
        await rig.waitFor(e => e.ev === 'menu' && e.tag === 'J' && e.menu === 'doorMenu', 'the doors menu');
        assert.deepStrictEqual(rig.keys('J').map(k => k.to), ['pause', 'pause', 'mainMenu']);
        for (const alert of joined) {
            assert.strictEqual(rig.count('J', alert), 1);
        }
    }));

test('where the client tells of no key presses, alerts that come at a pause get a pause of their own', () =>
    withRig(async rig => {
        await rig.start({}, { noKeyEvents: true });
        await rig.caller('J', 'Jade Willows', { answer: false });
        const rex = await rig.caller('R', 'Rex Ortega');
        const rexLogon = rig.alert('Rex Ortega', Logon, rex);
        await rig.waitFor(e => e.ev === 'pause' && e.tag === 'J', 'the pause after Rex\'s logon');
        //  Nothing tells when Jade answers this pause: what comes now is not
        //  written onto her screen, where a menu may be by then.
        const ann = await rig.caller('A', 'Ann Archer');
        const annLogon = rig.alert('Ann Archer', Logon, ann);
        await rig.waitUntil(() => rig.zarnik(/^Zarnik: alerts queued for the caller/).filter(e => e.node === 1).length === 2,
            "Ann's logon queued for Jade");
        assert.strictEqual(rig.count('J', annLogon), 0);
        assert.deepStrictEqual(rig.zarnik(/^Zarnik: alerts shown under those on the screen/), []);
        const answered = rig.events.length;
        await rig.request('key', { tag: 'J', ch: ' ' });
        await rig.sees('J', annLogon, "Ann's logon after the pause");
        await rig.waitFor(e => e.ev === 'pause' && e.tag === 'J', 'its pause', 30000, answered);
        await rig.request('key', { tag: 'J', ch: ' ' });
        for (const alert of [rexLogon, annLogon]) {
            assert.strictEqual(rig.count('J', alert), 1);
        }
    }));

test('a slow run holds only its own call: the next caller on that node is announced at once', () =>
    withRig(async rig => {
        const release = holdProgram(rig, 'ZK120LI', 'Rex Ortega');
        await rig.start();
        await rig.caller('W', 'Wes Wilder');
        const rex = await rig.caller('R', 'Rex Ortega');
        await rig.request('hangup', { tag: 'R' });
        //  Rex's logon, and his logoff behind it, wait; Jade gets his node.
        const jade = await rig.caller('J', 'Jade Willows');
        assert.strictEqual(jade, rex);
        await rig.sees('W', rig.alert('Jade Willows', Logon, jade), "Jade's logon while Rex's run hangs", 0, 10000);
        await rig.request('hangup', { tag: 'J' });
        await rig.sees('W', rig.alert('Jade Willows', Logoff, jade), "Jade's logoff while Rex's run hangs", 0, 10000);
        assert.strictEqual(rig.count('W', Buffer.from('Rex Ortega', 'latin1')), 0);
        release();
        await rig.sees('W', rig.alert('Rex Ortega', Logon, rex), "Rex's logon once his run goes on");
        await rig.sees('W', rig.alert('Rex Ortega', Logoff, rex), "Rex's logoff after it");
        const rexAt = rig.screen('W').indexOf(rig.alert('Rex Ortega', Logon, rex));
        assert.ok(rexAt < rig.screen('W').indexOf(rig.alert('Rex Ortega', Logoff, rex)));
    }));

//  zk-alerts take of node, the first one only, waits (zk-alerts.held) until
//  the test writes a line to its FIFO.
const HeldTakeOnce = node => `#!/bin/sh
if [ "$1" = take ] && [ "$2" = ${node} ] && [ ! -e "$0.held" ]; then
    : > "$0.held"; read go < "$0.fifo"
fi
exec "$REAL" "$@"
`;

test('a connection that comes while its node\'s alerts are being dropped gets those posted after it', () =>
    withRig(async rig => {
        const wrapper = rig.program('zk-alerts', HeldTakeOnce(2));
        execFileSync('mkfifo', [`${wrapper}.fifo`]);
        await rig.start();
        //  Rex's logon lands in the file of node 2, where nobody is
        //  connected: the take that drops it is on its way, and waits.
        const rex = await rig.caller('R', 'Rex Ortega');
        await until(() => fs.existsSync(`${wrapper}.held`), 'the take of node 2 on its way');
        //  Bob connects there, and Ann's logon lands in his file before the
        //  take has it.
        assert.strictEqual((await rig.request('connect', { tag: 'B' })).node, 2);
        const ann = await rig.caller('A', 'Ann Archer');
        const annLogon = rig.alert('Ann Archer', Logon, ann);
        await until(() => rig.nodeFile(2).indexOf(annLogon) >= 0, "Ann's logon in NODE2.RA");
        fs.writeFileSync(`${wrapper}.fifo`, 'go\n');
        await until(() => rig.nodeFile(2).length === 0 && rig.takesSettled(), 'the take of node 2 ended');
        await rig.request('login', { tag: 'B', userId: 7, username: 'Bob Baker' });
        rig.autoAnswer.add('B');
        await rig.sees('B', annLogon, "Ann's logon for Bob", 0, 10000);
        assert.strictEqual(rig.count('B', annLogon), 1);
        assert.strictEqual(rig.count('B', rig.alert('Rex Ortega', Logon, rex)), 0, "Rex's logon, from before Bob");
        const dropped = rig.zarnik(/^Zarnik: alerts for node 2, where nobody is connected, dropped/);
        assert.deepStrictEqual(dropped.map(e => e.bytes), [rig.alert('Rex Ortega', Logon, rex).length]);
    }));

test('alerts for a node nobody is connected on are dropped and counted; its file stays empty', () =>
    withRig(async rig => {
        await rig.start();
        const rex = await rig.caller('R', 'Rex Ortega');
        const sent = [rig.alert('Rex Ortega', Logon, rex)];
        for (let i = 0; i < 3; ++i) {
            const jade = await rig.caller('J', 'Jade Willows');
            await rig.sees('R', rig.alert('Jade Willows', Logon, jade), "Jade's logon");
            await rig.request('hangup', { tag: 'J' });
            await rig.sees('R', rig.alert('Jade Willows', Logoff, jade), "Jade's logoff", 0);
            sent.push(rig.alert('Jade Willows', Logon, jade), rig.alert('Jade Willows', Logoff, jade));
        }
        const bytes = sent.reduce((n, a) => n + a.length, 0);
        const dropped = n => rig.zarnik(/^Zarnik: alerts for node [0-9]+, where nobody is connected, dropped/)
            .filter(e => e.node === n).reduce((sum, e) => sum + e.bytes, 0);
        for (const n of [3, 4]) {
            await until(() => dropped(n) === bytes && rig.nodeFile(n).length === 0, `NODE${n}.RA dropped whole`);
        }
        //  Nothing of it reaches the next caller there.
        const ann = await rig.caller('A', 'Ann Archer');
        assert.strictEqual(ann, 2);
        const bob = await rig.caller('B', 'Bob Baker');
        await rig.sees('A', rig.alert('Bob Baker', Logon, bob), "Bob's logon for Ann");
        assert.strictEqual(rig.screen('A').indexOf(Buffer.from('Jade Willows', 'latin1')), -1);
    }));
