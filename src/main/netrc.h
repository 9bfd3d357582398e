// The password when -p gives none: from the environment, else from the
// user's netrc file, read as curl and the BSD ftp client read it.
#pragma once

#include "state/ftpinfo.h"

#include <string_view>

namespace dorv {

// The environment variable that may hold the password.
constexpr const char *PASSWORD_VARIABLE = "DORV_PASSWORD";

// What a netrc entry gives for one host.
struct netrc_login {
    char login[USER_MAX + 1]; // empty when the entry names none
    char password[PASS_ROOM];
};

constexpr int NETRC_TOO_LONG = -2;

// Looks in the netrc text for the entry of host ("machine", compared
// without regard to case, else "default") whose login is user, or that
// names no login; with user empty, the first entry for the host. Only an
// entry with a password counts. 1 with out filled, 0 when there is none,
// NETRC_TOO_LONG when the entry's login or password does not fit.
int netrc_find(std::string_view text, std::string_view host, std::string_view user,
               netrc_login *out);
// The line (from 1) where a quoted word begins that no quote closes; 0
// when every quote is closed. Macro bodies are not words.
int netrc_unclosed_quote(std::string_view text);
// True when the text holds a password for any host.
bool netrc_has_password(std::string_view text);

// Fills ftpinfo.pass when it is empty: DORV_PASSWORD, else the netrc
// entry for ftpinfo.run->server_name (which also gives ftpinfo.user when none
// was given). 0 when there is a password now, -1 when there is none. A
// netrc file that holds a password and that others may read, and a value
// that is refused, end the run with a message.
int take_password();

} // namespace dorv
