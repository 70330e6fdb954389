// Linked into every executable whose heap is jemalloc. Events are built on
// whichever worker thread reads them and freed on another; with jemalloc's
// default of four arenas per core, each arena keeps its own freed pages, so
// the resident size grows with the number of threads that ever touched an
// event rather than with the events alive. One arena (thread caches still in
// front of it) keeps the heap near what is really in use, and measured no
// slower on the syslog-to-file path. MALLOC_CONF still overrides it.
extern "C" {
// NOLINTNEXTLINE: the name jemalloc looks up at its start
const char* malloc_conf = "narenas:1";
}
