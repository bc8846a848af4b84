// The package's load hook. R CMD check wants a source file at the top of src/;
// the routine table itself is the bridge's (bridge/init.cpp), so R's headers
// stay inside src/bridge/. DllInfo is R's struct _DllInfo.
struct _DllInfo;

#include "numeric/threads.h"

extern "C" void corvane_register_routines(struct _DllInfo* dll);

extern "C" void R_init_corvane(struct _DllInfo* dll) {
  corvane_register_routines(dll);
}

// The helper threads run the library's code: they must be gone before it is.
extern "C" void R_unload_corvane(struct _DllInfo* /*dll*/) {
  parallel::stop_pool();
}
