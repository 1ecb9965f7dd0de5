// Linked into the launcher only with libdbus's static archive.
//
// The launcher uses libdbus to build, serialise and parse messages, never to
// connect or listen. The archive keeps a bus server's socket activation (which
// asks libsystemd for the sockets that a service manager passed) in the same
// object as the descriptor and process helpers that the message code needs,
// so linking that object names two libsystemd functions. Answering them here
// spares every start the loading of libsystemd and the six libraries it
// brings, none of which the launcher uses.
//
// Nothing in the launcher reaches them. Should anything ever, they return
// what libsystemd returns in a process that a service manager passed no
// sockets (there are none, and no descriptor is one of them), and do nothing
// else: unlike libsystemd's, sd_listen_fds unsets no variable and
// sd_is_socket never looks at the descriptor, so an invalid one gets 0, not
// -EBADF.

extern "C" int sd_listen_fds(int /*unset_environment*/) { return 0; }

extern "C" int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) { return 0; }
