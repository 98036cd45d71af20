'use strict';

//  Stand-in of ENiGMA½'s core/user_interrupt_queue.js: an item is shown at
//  once when the caller's menu takes it (attemptInterruptNow), otherwise kept
//  in a list that displayNext() empties from its end: the newest item first.
//  Every item gets a pause prompt unless it says pause: false.

const ResetScreen = '\x1b[0m\x1b[2J\x1b[H';

module.exports = class UserInterruptQueue {
    constructor(client) {
        this.client = client;
        this.queue = [];
    }

    static queue(interruptItem, opts) {
        opts = opts || {};
        let clients = opts.clients;
        if (!clients) {
            const { getActiveConnections } = require('./client_connections.js');
            clients = getActiveConnections(true);
        }
        if (!Array.isArray(clients)) {
            clients = [clients];
        }
        clients.forEach(c => c.interruptQueue.queueItem(interruptItem));
    }

    queueItem(interruptItem) {
        if (typeof interruptItem.contents !== 'string' && typeof interruptItem.text !== 'string') {
            return;
        }
        if (interruptItem.pause === undefined) {
            interruptItem.pause = true;
        }
        try {
            this.client.currentMenuModule.attemptInterruptNow(interruptItem, (err, ateIt) => {
                if (!err && ateIt !== true) {
                    this.queue.push(interruptItem);
                }
            });
        } catch (e) {
            this.queue.push(interruptItem);
        }
    }

    hasItems() {
        return this.queue.length > 0;
    }

    displayNext(options, cb) {
        if (!cb && typeof options === 'function') {
            cb = options;
            options = {};
        }
        const interruptItem = this.queue.pop();
        if (!interruptItem) {
            return cb(null);
        }
        Object.assign(interruptItem, options);
        return this.displayWithItem(interruptItem, cb);
    }

    displayWithItem(interruptItem, cb) {
        this.client.term.rawWrite(interruptItem.cls ? ResetScreen : '\r\n\r\n');
        const done = () => {
            if (interruptItem.pause) {
                this.client.currentMenuModule.pausePrompt(() => cb(null));
            } else {
                cb(null);
            }
        };
        this.client.term.write(
            interruptItem.contents ||
                `${interruptItem.text}\r\n\r\n`.replace(/\n/g, '\r\n')
        );
        setImmediate(done);
    }
};

module.exports.ResetScreen = ResetScreen;
