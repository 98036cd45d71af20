// SPDX-License-Identifier: BSD-2-Clause
// zarnik-logout.js

// Zarnik's logoff alert, posted by Synchronet's logout module: Synchronet
// runs it at every logout of a caller who logged on, after the line is
// closed, so a hang-up and an inactivity time-out are announced as well as
// the logoff command. The caller's logon alert comes from ZK120LI as a
// logon event; do not also run ZK120LO as a logoff event, or a menu logoff
// is announced twice.
//
// Install: copy this file to the mods directory (e.g. /sbbs/mods/) and add
// to ctrl/main.ini:
//
//   [module]
//   logout = zarnik-logout
//
// and to ctrl/modopts.ini:
//
//   [zarnik-logout]
//   door_dir = /bbs/zarnik
//   programs = /usr/bin
//
// door_dir is the door directory (ZK.CFG and ZARNIKT.ANS), programs the
// directory holding ZK120LO.
//
// The caller is gone when this runs, and with the call went the drop file of
// the logon event; ZK120LO gets a DOOR32.SYS of its own, for a local session,
// in this node's temporary directory, removed again when ZK120LO is done (a
// module stopped on a shutdown may leave it, and the next run on the node
// writes it anew). Problems go to Synchronet's log.

"use strict";

require("sbbsdefs.js", "SS_USERON");

var MODULE = "zarnik-logout";
// Longer than ZK120LO ever needs (a missing template's message pauses 10
// seconds, only where a screen for the sysop is there: run from here, with
// no terminal and no caller's line, ZK120LO ends at once after its report);
// the logout of this node waits for it.
var TIME_LIMIT_SECONDS = 30;

function quote(arg)
{
	return "'" + String(arg).replace(/'/g, "'\\''") + "'";
}

function one_line(text)
{
	return String(text).replace(/[\r\n]/g, " ");
}

// Synchronet announces neither a caller in quiet mode nor a QWK network
// account (logon.cpp, logout.cpp); no logon alert was posted for them either.
function announced()
{
	if (!(bbs.sys_status & SS_USERON))
		return false;
	if (user.security.restrictions & UFLAG_Q)
		return false;
	if ((user.settings & USER_QUIET) && (user.security.exemptions & UFLAG_Q))
		return false;
	return true;
}

function door32_sys()
{
	var minutes = Math.max(0, Math.floor(bbs.timeleft / 60));
	return [
		"0",					// comm type: a local session, the line is gone
		"0",
		"0",
		one_line(system.version_notice),
		user.number,
		one_line(user.name),
		one_line(user.alias),
		user.security.level,
		minutes,
		(user.settings & USER_ANSI) ? "1" : "0",
		bbs.node_num
	].join("\n") + "\n";		// as Synchronet writes it
}

function log_errors(path)
{
	var f = new File(path);
	if (!f.open("r"))
		return;
	var lines = f.readAll();
	f.close();
	for (var i in lines) {
		if (lines[i])
			log(LOG_ERR, lines[i]);
	}
}

function post_logoff()
{
	var options = load({}, "modopts.js", MODULE) || {};
	if (!options.door_dir || !options.programs) {
		log(LOG_ERR, "Zarnik: door_dir and programs must be set in [" + MODULE + "] of "
			+ system.ctrl_dir + "modopts.ini; the logoff is not announced");
		return;
	}
	var program = backslash(options.programs) + "ZK120LO";
	if (!file_exists(program)) {
		log(LOG_ERR, "Zarnik: " + program + " does not exist (programs in [" + MODULE
			+ "] of modopts.ini); the logoff is not announced");
		return;
	}
	if (!file_isdir(options.door_dir)) {
		log(LOG_ERR, "Zarnik: " + options.door_dir + " is no directory (door_dir in ["
			+ MODULE + "] of modopts.ini); the logoff is not announced");
		return;
	}

	var drop = backslash(system.temp_dir) + "zarnik-DOOR32.SYS";
	var errors = backslash(system.temp_dir) + "zarnik-errors.txt";
	var f = new File(drop);
	if (!f.open("w")) {
		log(LOG_ERR, "Zarnik: cannot write " + drop + " (error " + f.error
			+ "); the logoff is not announced");
		return;
	}
	f.write(door32_sys());
	f.close();
	try {
		var status = system.exec("cd " + quote(options.door_dir)
			+ " && exec env ZK_SYNCHRONET_CTRL=" + quote(system.ctrl_dir)
			+ " ZK_SYNCHRONET_DATA=" + quote(system.data_dir)
			+ " timeout " + TIME_LIMIT_SECONDS + " " + quote(program) + " " + quote(drop)
			+ " </dev/null >/dev/null 2>" + quote(errors));
		log_errors(errors);
		// The exit code, also where system.exec() hands on system()'s wait status.
		if (status > 255 && (status & 0xff) == 0)
			status >>= 8;
		if (status == 124)
			log(LOG_ERR, "Zarnik: " + program + " was stopped after " + TIME_LIMIT_SECONDS
				+ " seconds");
		else if (status != 0)
			log(LOG_ERR, "Zarnik: " + program + " ended with exit code " + status);
	} finally {
		file_remove(drop);
		file_remove(errors);
	}
}

if (announced())
	post_logoff();
