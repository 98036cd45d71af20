'use strict';

//  Stand-in of ENiGMA½'s core/client_connections.js: the connections in node
//  order, found with the same filters, removed the same way (the user's
//  logoff, then the disconnect, both at once).

const Events = require('./events.js');

const clientConnections = [];

const AllConnections = { authUsersOnly: false, visibleOnly: false, availOnly: false };
const UserVisibleConnections = { authUsersOnly: false, visibleOnly: true, availOnly: false };
const UserMessageableConnections = { authUsersOnly: true, visibleOnly: true, availOnly: true };

function getActiveConnections(
    options = { authUsersOnly: true, visibleOnly: true, availOnly: false }
) {
    return clientConnections.filter(conn => {
        if (options.authUsersOnly && !conn.user.isAuthenticated()) {
            return false;
        }
        if (options.visibleOnly && !conn.user.isVisible()) {
            return false;
        }
        if (options.availOnly && !conn.user.isAvailable()) {
            return false;
        }
        return true;
    });
}

function addNewClient(client) {
    let node = 1;
    while (clientConnections.find(c => c.node === node)) {
        node += 1;
    }
    client.node = node;
    client.session.id = node;
    client.session.uniqueId = `S${node}x${Date.now().toString(36)}x${Math.random()
        .toString(36)
        .slice(2, 8)}`;
    clientConnections.push(client);
    clientConnections.sort((a, b) => a.node - b.node);
    Events.emit(Events.getSystemEvents().ClientConnected, {
        client,
        connectionCount: clientConnections.length,
    });
    return node;
}

function removeClient(client) {
    client.end();
    const i = clientConnections.indexOf(client);
    if (i > -1) {
        clientConnections.splice(i, 1);
        require('./logger.js').log.info(
            { connectionCount: clientConnections.length, nodeId: client.node },
            `Client disconnected from node ${client.node}`
        );
        if (client.user && client.user.isValid()) {
            Events.emit(Events.getSystemEvents().UserLogoff, {
                user: client.user,
                minutesOnline: 0,
            });
        }
        Events.emit(Events.getSystemEvents().ClientDisconnected, {
            client,
            connectionCount: clientConnections.length,
        });
    }
}

module.exports = {
    clientConnections,
    AllConnections,
    UserVisibleConnections,
    UserMessageableConnections,
    getActiveConnections,
    addNewClient,
    removeClient,
    getConnectionByNodeId: node =>
        getActiveConnections(AllConnections).find(c => c.node === node),
};
