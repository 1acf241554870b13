// The first connection's login done again on a further connection, step by
// step as recorded, without asking anything and without printing.
#pragma once

#include <string>

#include <libssh2.h>

#include "cli/settings.h"
#include "login/login_record.h"

// False with the reason (the library's words) when the server did not let
// the user in; a step that needs the console is never taken.
bool log_in_again(LIBSSH2_SESSION* session, const Settings& settings, const LoginRecord& record,
                  std::string& reason);
