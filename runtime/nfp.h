// The amiibo service "nfp:user", reached by the game through IPC. Not served yet: every request
// stops the process with the IPC layer's report naming the command.
#pragma once

#include "ipc.h"

// The handler of "nfp:user" in the service manager's table.
void nfp_user_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs);
