// Linked into every executable whose heap is jemalloc. Events are built on
// whichever worker thread reads them and freed on another; with jemalloc's
// default of four arenas per core, each arena keeps its own freed pages, so
// the resident size grows with the number of threads that ever touched an
// event rather than with the events alive. One arena (thread caches still in
// front of it) keeps the heap near what is really in use, and measured no
// slower on the syslog-to-file path. Larger thread caches for small sizes let
// a producer allocate and a consumer free a few thousand events between two
// trips to the shared arena instead of a few hundred: a hop with work in the
// producer ran 15% faster, the agent's peak resident size stayed the same.
// MALLOC_CONF still overrides it.
extern "C" {
// NOLINTNEXTLINE: the name jemalloc looks up at its start
const char* malloc_conf = "narenas:1,tcache_nslots_small_max:1000,lg_tcache_nslots_mul:2";
}
