'use strict';

//  Stand-in of ENiGMA½'s event bus (core/events.js), handed to mods as
//  initInfo.events.

const { EventEmitter } = require('events');

const emitter = new EventEmitter();
emitter.setMaxListeners(0);

const SystemEvents = {
    ClientConnected: 'codes.l33t.enigma.system.connected',
    ClientDisconnected: 'codes.l33t.enigma.system.disconnected',
    UserLogin: 'codes.l33t.enigma.system.user_login',
    UserLogoff: 'codes.l33t.enigma.system.user_logoff',
};

module.exports = {
    getSystemEvents: () => SystemEvents,
    on: (name, listener) => emitter.on(name, listener),
    once: (name, listener) => emitter.once(name, listener),
    removeListener: (name, listener) => emitter.removeListener(name, listener),
    emit: (name, args) => emitter.emit(name, args),
};
