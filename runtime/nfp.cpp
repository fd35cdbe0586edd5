/*
 * Passes every request to ipc_unimplemented and leaves the response unused.
 */
#include "nfp.h"

void nfp_user_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse*) { ipc_unimplemented(s, rq); }
