// The login (greeting, USER, PASS, SYST, TYPE, the restart probe) and
// where it put the session (PWD).
#include "console/console.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

// A failed login ends a single file's run as its last failed attempt
// would; in a tree, the walk with the status of a tree where a file failed.
static int failed_login_status() {
    return ftpinfo.local_dir[0] != '\0' ? 1 : 255;
}

// The login was refused with the reply in replybuf. A refusal that says
// it is for now only, or comes with the greeting, is a failed attempt and
// shown as such; a wrong user name or password, or a server that wants
// TLS that was not asked for, is refused again on every attempt, and
// attempts without end could lock the account: the run ends. A 530 to the
// name and password that a login of this run got through with is no wrong
// password but the server's limit on sessions (proftpd's MaxClientsPerUser
// answers so): like a 421 or a limit in the server's words, it turns this
// login away (*turned_away). No reply at all is the connection's failure,
// said where it failed. -1.
static int login_refused(const char *text, bool at_greeting, bool *turned_away) {
    char c = reply_class();
    if (c == '\0') return -1;
    reply_text line = reply_line();
    if (!ftpinfo.run->tls && reply_wants_tls(ftpinfo.replybuf))
        return end_run_with(
            compose("The server wants TLS on the control connection: try -e", {}, {}, line.text)
                .text,
            failed_login_status());
    bool closing = std::strncmp(ftpinfo.replybuf, "421", 3) == 0;
    bool refused_530 = !at_greeting && std::strncmp(ftpinfo.replybuf, "530", 3) == 0;
    bool away =
        closing || reply_says_limit(ftpinfo.replybuf) || (refused_530 && login_was_accepted());
    if (refused_530 && !away && !reply_says_temporary(ftpinfo.replybuf))
        return end_run_with(compose(text, {}, {}, line.text).text, failed_login_status());
    if (away && turned_away != nullptr) *turned_away = true;
    message_line shown = compose(text, {}, {}, line.text);
    // A session side by side that the server turns away may end instead:
    // the line is the pool's to show, once, either way.
    if (away && ftpinfo.session.session_no > 0)
        set_field(ftpinfo.attempt.turned_away_text, shown.text);
    else
        say_err(shown.text);
    if (closing) ftpinfo.attempt.closing_reply[0] = '\0'; // shown
    return -1;
}

int ftp_login(void (*then)(), bool *turned_away) {
    // A greeting that refuses (421: too many connections, shutting down)
    // comes from a server that closes: no user name goes out.
    char greeting = get_reply();
    if (greeting == '4' || greeting == '5')
        return login_refused("The server refused the connection", true, turned_away);
    if (ftpinfo.run->tls && ftp_auth_tls() == -1) return -1;
    // The password goes with the user name once this run's server has
    // asked for one after it.
    queue_cmd("USER", ftpinfo.user);
    if (ftpinfo.session.pass_asked) queue_cmd("PASS", ftpinfo.pass);
    send_queued();
    bool logged_in = false;
    if (exchange("USER", ftpinfo.user) == '2') {
        // 230: a server that needs no password has logged us in already.
        // Another completion reply may be followed by the one that asks for
        // the password; the wait for it is short.
        if (std::strncmp(ftpinfo.replybuf, "230", 3) == 0)
            logged_in = true;
        else
            get_reply(ftpinfo.run->extra_reply_ms);
    }
    if (!logged_in) {
        if (reply_class() != '3') return login_refused("Login refused", false, turned_away);
        ftpinfo.session.pass_asked = 1;
        dbg_print("---->PASS ******\n");
        if (exchange("PASS", ftpinfo.pass) != '2')
            return login_refused("Login refused", false, turned_away);
    }
    note_login_accepted();
    // None of these waits for another's reply: they go in one write, with
    // the commands the caller knows will follow. Over TLS the protection
    // of the data connections goes first: a server that refuses it ends
    // the run, and the replies to the rest are not read then.
    if (ftpinfo.run->tls) {
        queue_cmd("PBSZ", "0");
        queue_cmd("PROT", "P");
    }
    queue_cmd("SYST");
    queue_cmd("TYPE", "I");
    queue_cmd("REST", "100");
    queue_cmd("REST", "0");
    queue_hash_setup();
    if (then) then();
    send_queued();
    if (ftpinfo.run->tls && ftp_protect() == -1) return -1;
    exchange("SYST");
    exchange("TYPE", "I");
    // Probe restart support, then put the marker back to zero. No reply at
    // all means the connection is gone, which says nothing about restarts:
    // turning resume off for the rest of the run would resend whole files.
    char probe = exchange("REST", "100");
    if (probe == '\0') return -1;
    if (probe != '3') ftpinfo.resume = 0;
    exchange("REST", "0");
    return read_hash_setup();
}

int parse_pwd_reply(const char *reply, char *out, size_t room) {
    if (std::strncmp(reply, "257", 3) != 0) return -1;
    const char *p = std::strchr(reply, '"');
    if (p == nullptr || room == 0) return -1;
    size_t n = 0;
    for (p++; *p != '\0'; p++) {
        if (*p == '"') {
            if (p[1] != '"') break;
            p++; // a doubled quote stands for one
        }
        if (*p == '\r' || *p == '\n' || n + 1 >= room) return -1;
        out[n++] = *p;
    }
    if (*p != '"' || n == 0) return -1;
    out[n] = '\0';
    return 0;
}

int ftp_pwd() {
    ftpinfo.session.home_known = 0;
    if (exchange("PWD") != '2') return -1;
    if (parse_pwd_reply(ftpinfo.replybuf, ftpinfo.session.home, sizeof ftpinfo.session.home) == -1)
        return -1;
    ftpinfo.session.home_known = 1;
    return 0;
}

} // namespace dorv
