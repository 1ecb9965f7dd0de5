// Two libsystemd functions answered for libdbus's static archive. The
// top-level CMakeLists.txt, where the launcher's libraries are chosen, adds
// this file to the launcher when it links that archive, and leaves it out of
// sentrun_core: the tests, the fuzz targets and sanitizer builds link the
// shared libdbus, which is answered by libsystemd itself.
//
// The bus client (bus.hpp) uses libdbus to build, serialise and parse
// messages, never to connect or listen. The archive keeps a bus server's
// socket activation (which asks libsystemd for the sockets that a service
// manager passed) in the same object as the descriptor and process helpers
// that the message code needs, so linking that object names sd_listen_fds and
// sd_is_socket. Answering them here spares every start the loading of
// libsystemd and the six libraries it brings, none of which the launcher uses.
//
// Nothing in the launcher reaches them. Should anything ever, they give the
// return values that libsystemd gives a process that a service manager passed
// no sockets: sd_listen_fds counts none (0), and sd_is_socket, which libdbus
// asks only about the descriptors that sd_listen_fds counted, says no (0).
// They are not libsystemd's functions otherwise: sd_listen_fds reads no
// LISTEN_* variable and unsets none, and sd_is_socket looks at no descriptor.

extern "C" int sd_listen_fds(int /*unset_environment*/) { return 0; }

extern "C" int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) { return 0; }
