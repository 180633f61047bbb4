// Linked into test programs that link the audio library itself: it starts
// its audio thread as it loads, before main, and with no choice in the
// environment that thread asks for a sound server through the server's
// client library, which walks the environment while the tests' SetUp set
// theirs (setenv is not safe against a reader on another thread). The
// virtual card is what these tests use; a choice already made is kept. The
// test session (private_session.cpp) puts it in the environment the program
// starts with.
extern "C" __attribute__((visibility("default"))) const bool qxtestVirtualCardFirst = true;
