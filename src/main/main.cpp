#include "console/console.h"
#include "console/events.h"
#include "console/screen.h"
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "main/netrc.h"
#include "main/options.h"
#include "pool/pool.h"
#include "state/dir_set.h"
#include "state/ftpinfo.h"
#include "state/remote_listing.h"

#include <cstdio>
#include <cstdlib>

using namespace dorv;

// The run's exit status, its log's last line written.
static int ended(int status) {
    screen_stop();
    run_end(status);
    return status;
}

int main(int argc, char *argv[]) {
    stdout_by_line();
    if (sock_startup() != 0) {
        sock_perror("Cannot initialise Winsock");
        return -1;
    }
    ftpinfo_reset();
    // What others see of the arguments is rewritten once they are read;
    // the program reads its own copy, which stays as it is.
    args_make_private(argc, argv);
    scan_result r = scan_options(argc, argv);
    if (r.secret_count > 0) conceal_arguments(argc, argv, r.secrets, r.secret_count);

    if (ftpinfo.server_ip[0] == '\0' || !r.have_input || !r.have_target) {
        missing_options(r);
        std::fprintf(stderr, "usage: %s", USAGE);
        return EXIT_USAGE;
    }
    if (take_password() == -1) {
        std::fprintf(stderr,
                     "No password: give it with -p, in the environment variable %s, or in "
                     "a netrc file entry for the host\nusage: %s",
                     PASSWORD_VARIABLE, USAGE);
        return EXIT_USAGE;
    }
    if (ftpinfo.run->ca_file[0] != '\0' && !ftpinfo.run->tls) {
        std::fprintf(stderr, "-c names certificates for -e, which was not given\nusage: %s\n",
                     USAGE);
        return EXIT_USAGE;
    }
    if (ftpinfo.run->delete_extras && r.input_kind != KIND_DIR) {
        std::fprintf(stderr,
                     "--delete is for a directory upload; -i names no directory\nusage: %s\n",
                     USAGE);
        return EXIT_USAGE;
    }
    if (ftpinfo.run->delete_extras && ftpinfo.run->move_files) {
        // The files -M removes here would be deleted on the server next.
        std::fprintf(stderr, "--delete cannot go with -M\nusage: %s\n", USAGE);
        return EXIT_USAGE;
    }
    // A dry run goes over one session: nothing is sent, so nothing is
    // gained by more logins, and its lines come in the walk's order.
    if (ftpinfo.run->dry_run) {
        runinfo.one_session = 1;
        runinfo.sessions = 1;
    }
    // A job that asked for a log must get one: without it nothing is sent.
    if (ftpinfo.run->log_path[0] != '\0' && log_open(ftpinfo.run->log_path) == -1) {
        report("Cannot open the log file", ftpinfo.run->log_path, file_error_text());
        return 1;
    }
    run_begin();
    // The trace is for reading the conversation line by line: no line is
    // redrawn over it.
    screen_start(ftpinfo.run->quiet || ftpinfo.debug, r.input_kind == KIND_DIR,
                 ftpinfo.run->sessions);
    // An unusable certificate file ends the run before any connection.
    if (ftpinfo.run->tls && ftp_tls_prepare() == -1) fatal(ftpinfo.session.end_text);
    switch (r.input_kind) {
    case KIND_FILE:
        return ended(upload_file());
    case KIND_DIR: {
        // Where the tree's files have gone before, for each session to see.
        dir_set reached;
        runinfo.dirs_reached = &reached;
        // The server's listings (-N), one for all sessions.
        listing_set listed;
        runinfo.listings = &listed;
        // The walk goes on past failures; the status says whether all arrived.
        int walked = ftpinfo.run->sessions > 1 ? upload_dir_parallel(ftpinfo.local_dir)
                                               : upload_dir(ftpinfo.local_dir);
        runinfo.dirs_reached = nullptr;
        runinfo.listings = nullptr;
        screen_stop();
        if (!ftpinfo.run->quiet && !ftpinfo.run->dry_run)
            std::fputs(summary_line(run_totals_now(), run_seconds()).c_str(), stdout);
        return ended(walked == 0 ? 0 : 1);
    }
    default:
        report("Local input is neither a regular file nor a directory", r.input);
        return ended(1);
    }
}
