'use strict';

//  A stand-in of the ENiGMA½ process for the plug-in's tests, run by the test
//  with an IPC channel: node main.js CONFIG.json
//
//  What it does as ENiGMA½ 0.4 does (stores.md, the recordings): SIGINT is
//  handled from the start (every caller is told and disconnected, then the
//  process exits); every mods/*/*.js with moduleInitialize is started with
//  the event bus; callers get the lowest free node; a login emits UserLogin,
//  a logoff or hang-up UserLogoff then ClientDisconnected; menus show
//  interrupts at once (interrupt: realtime) or at the next menu; a pause
//  waits for a key and takes it. A connection is an event emitter that
//  tells of every key the caller presses ('key press', before the key goes
//  to the menu), as ENiGMA½'s client does, and a pause waits for the next
//  such event (config.standin.noKeyEvents: a client that tells of no keys
//  this way, the key handed to the pause directly); it sits at the
//  login prompt from its connect until the test logs it in, and SIGTERM is
//  left at its default (ENiGMA½ shuts down on SIGINT only).
//
//  The test drives the callers over IPC ({ op: ... }) and hears back every
//  log entry, every byte a caller gets and what became of each key.

const fs = require('fs');
const paths = require('path');
const { EventEmitter } = require('events');

const Config = require('./core/config.js');
const logger = require('./core/logger.js');
const Events = require('./core/events.js');
const Connections = require('./core/client_connections.js');
const UserInterruptQueue = require('./core/user_interrupt_queue.js');
const iconv = require('iconv-lite');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
Config.init(config);
fs.mkdirSync(config.paths.logs, { recursive: true });
logger.init(paths.join(config.paths.logs, 'enigma-bbs.log'));
const Log = logger.log;

//  A client that does not tell of the caller's keys as 'key press' events
//  (an ENiGMA½ that hands keys on some other way).
const NoKeyEvents = !!(config.standin && config.standin.noKeyEvents);

function report(message) {
    if (process.connected) {
        process.send(message);
    }
}

//  ENiGMA½'s clock for the test when asked: timers run when the test moves
//  the clock on ({ op: 'tick', ms }), never by themselves.
if (config.standin && config.standin.simulatedClock) {
    let now = 0;
    let nextId = 1;
    const due = new Map();
    global.setTimeout = (fn, ms, ...args) => {
        const id = { id: nextId++, at: now + Math.max(0, Number(ms) || 0), fn, args };
        due.set(id.id, id);
        return id;
    };
    global.clearTimeout = t => {
        if (t && due.has(t.id)) {
            due.delete(t.id);
        }
    };
    global.setInterval = () => {
        throw new Error('the stand-in clock has no intervals');
    };
    global.__tick = ms => {
        const end = now + ms;
        for (;;) {
            const next = Array.from(due.values())
                .filter(t => t.at <= end)
                .sort((a, b) => a.at - b.at || a.id - b.id)[0];
            if (!next) {
                break;
            }
            due.delete(next.id);
            now = next.at;
            next.fn(...next.args);
        }
        now = end;
    };
}

//  The pause prompt and what follows the key, as recorded
//  (recordings/enigma/shown.pause.raw, after-pause-key.raw).
const PausePrompt =
    '\x1b[25;1H\x1b[?33h\x1b[0;1;40;36m>\x1b[37m>\x1b[36m s\x1b[0;36mmash \x1b[1my' +
    '\x1b[0;36mour \x1b[1mk\x1b[0;36meyboard\x1b[1m \x1b[37m<\x1b[36m<\x1b[?25l\x1b[?25h';
const AfterPauseKey = ' \x1b[25;1H\x1b[2K';

//  Menus: name -> interrupt type and the keys that lead on.
const Menus = {
    login: { interrupt: 'never', keys: {} },
    mainMenu: { interrupt: 'realtime', keys: { D: 'doorMenu', R: 'messageReader', G: '@logoff' } },
    doorMenu: { interrupt: 'realtime', keys: { Q: 'mainMenu' } },
    //  A caller busy reading: alerts wait for the next menu.
    messageReader: { interrupt: 'queued', keys: { Q: 'mainMenu' } },
};

class Menu {
    constructor(client, name) {
        this.client = client;
        this.name = name;
        this.interrupt = Menus[name].interrupt;
        this.realTimeInterrupt = this.interrupt === 'realtime' ? 'blocked' : undefined;
        this.ready = false;
    }

    enter() {
        this.displayQueuedInterruptions(() => this.initSequence());
    }

    displayQueuedInterruptions(cb) {
        if (this.interrupt === 'never') {
            return cb(null);
        }
        let opts = { cls: true };
        const next = () => {
            if (!this.client.interruptQueue.hasItems()) {
                return cb(null);
            }
            this.client.interruptQueue.displayNext(opts, () => {
                opts = {};
                next();
            });
        };
        next();
    }

    initSequence() {
        if (this.left) {
            return;
        }
        this.client.term.rawWrite(UserInterruptQueue.ResetScreen);
        this.client.term.write(`== ${this.name} ==\r\n`);
        this.ready = true;
        if (this.interrupt === 'realtime') {
            this.realTimeInterrupt = 'allowed';
        }
        report({ ev: 'menu', tag: this.client.tag, menu: this.name });
    }

    attemptInterruptNow(interruptItem, cb) {
        if (this.realTimeInterrupt !== 'allowed' || this.interrupt !== 'realtime') {
            return cb(null, false);
        }
        this.realTimeInterrupt = 'blocked';
        this.client.interruptQueue.displayWithItem(
            Object.assign({}, interruptItem, { cls: true }),
            err => {
                if (err) {
                    this.realTimeInterrupt = 'allowed';
                    return cb(err, false);
                }
                this.client.goto(this.name);
                return cb(null, true);
            }
        );
    }

    //  ENiGMA½'s pause waits for the client's next 'key press' (the client
    //  waits for a key press once); a client of config.standin.noKeyEvents
    //  hands the key to the pause directly.
    pausePrompt(cb) {
        this.client.term.rawWrite(PausePrompt);
        report({ ev: 'pause', tag: this.client.tag });
        const answered = () => {
            this.client.term.rawWrite(AfterPauseKey);
            cb();
        };
        if (NoKeyEvents) {
            this.client.pauseWaiter = answered;
            return;
        }
        this.client.pausing = true;
        this.client.once('key press', ch => {
            this.client.pausing = false;
            report({ ev: 'key', tag: this.client.tag, ch, to: 'pause' });
            answered();
        });
    }

    onKey(ch) {
        const to = Menus[this.name].keys[ch.toUpperCase()];
        if (to === '@logoff') {
            return Connections.removeClient(this.client);
        }
        if (to) {
            this.client.goto(to);
        }
    }
}

class User {
    constructor() {
        this.userId = 0;
        this.username = '';
        this.properties = {};
        this.visible = true;
        this.available = true;
    }
    isValid() {
        return this.userId > 0;
    }
    isAuthenticated() {
        return this.isValid();
    }
    isVisible() {
        return this.visible;
    }
    isAvailable() {
        return this.available;
    }
    getSanitizedName(type = 'username') {
        const name = type === 'real' ? this.properties.real_name || this.username : this.username;
        return name.replace(/[^0-9a-zA-Z_ ]/g, '');
    }
    getLegacySecurityLevel() {
        return 30;
    }
}

class Client extends EventEmitter {
    constructor(tag) {
        super();
        this.tag = tag;
        this.session = {};
        this.user = new User();
        this.interruptQueue = new UserInterruptQueue(this);
        this.currentMenuModule = null;
        this.pauseWaiter = null;
        this.pausing = false;
        this.ended = false;
        this.log = Log;
        const send = bytes => {
            if (!this.ended) {
                report({ ev: 'out', tag, data: bytes.toString('base64') });
            }
        };
        this.term = {
            //  Strings the BBS writes go out in the caller's code page.
            write: s => send(iconv.encode(s, 'cp437')),
            rawWrite: s => send(Buffer.from(s, 'latin1')),
        };
    }

    goto(name) {
        if (this.ended) {
            return;
        }
        if (this.currentMenuModule) {
            this.currentMenuModule.left = true;
        }
        this.currentMenuModule = new Menu(this, name);
        this.currentMenuModule.enter();
    }

    key(ch) {
        const pausing = this.pausing;
        if (!NoKeyEvents) {
            this.emit('key press', ch, { name: ch });
        }
        if (pausing) {
            return; //  the pause took it
        }
        if (this.pauseWaiter) {
            const waiter = this.pauseWaiter;
            this.pauseWaiter = null;
            report({ ev: 'key', tag: this.tag, ch, to: 'pause' });
            return waiter();
        }
        const menu = this.currentMenuModule;
        if (menu && menu.ready) {
            report({ ev: 'key', tag: this.tag, ch, to: menu.name });
            return menu.onKey(ch);
        }
        report({ ev: 'key', tag: this.tag, ch, to: null });
    }

    end() {
        this.ended = true;
        this.pauseWaiter = null;
    }
}

const clients = new Map();

const ops = {
    connect({ tag }) {
        const client = new Client(tag);
        clients.set(tag, client);
        Connections.addNewClient(client);
        client.goto('login');
        return { node: client.node };
    },
    login({ tag, userId, username, realName, visible, available }) {
        const client = clients.get(tag);
        Object.assign(client.user, {
            userId,
            username,
            sessionId: client.session.uniqueId,
            properties: { real_name: realName || username },
            visible: visible !== false,
            available: available !== false,
        });
        Events.emit(Events.getSystemEvents().UserLogin, { user: client.user });
        client.goto('mainMenu');
        return { node: client.node };
    },
    key({ tag, ch }) {
        clients.get(tag).key(ch);
    },
    set({ tag, visible, available }) {
        const user = clients.get(tag).user;
        if (visible !== undefined) {
            user.visible = visible;
        }
        if (available !== undefined) {
            user.available = available;
        }
    },
    hangup({ tag }) {
        Connections.removeClient(clients.get(tag));
    },
    tick({ ms }) {
        global.__tick(ms);
    },
    ping() {},
};

process.on('message', message => {
    let answer;
    try {
        answer = ops[message.op](message) || {};
    } catch (e) {
        answer = { error: e.stack };
    }
    report(Object.assign({ ev: 'done', id: message.id }, answer));
});

//  ENiGMA½'s shutdown: every caller told and removed, the servers and
//  services stopped (config.standin.shutdownMs models how long that takes),
//  then exit.
process.on('SIGINT', () => {
    Log.info('Process interrupted. Shutting down...');
    const active = Connections.getActiveConnections(Connections.AllConnections);
    for (let i = active.length - 1; i >= 0; --i) {
        active[i].term.write('\n\nServer is shutting down NOW! Disconnecting...\n\n');
        Connections.removeClient(active[i]);
    }
    const ms = (config.standin && config.standin.shutdownMs) || 0;
    require('timers').setTimeout(() => process.exit(0), ms);
});

//  The mods, as ENiGMA½ loads them.
const modsDir = paths.join(__dirname, 'mods');
const started = [];
for (const dir of fs.readdirSync(modsDir)) {
    for (const file of fs.readdirSync(paths.join(modsDir, dir)).filter(f => f.endsWith('.js'))) {
        const mod = require(paths.join(modsDir, dir, file));
        if (typeof mod.moduleInitialize === 'function') {
            started.push(new Promise(resolve => mod.moduleInitialize({ events: Events }, resolve)));
        }
    }
}
Promise.all(started).then(() => report({ ev: 'started' }));
