// The audio renderer service "audren:u", reached by the game through IPC. Only the service's
// front door exists so far: it checks what the game asks for, answers the work-buffer size and
// opens the renderer and device sessions, whose own commands are not served yet.
#pragma once

#include "ipc.h"

// Work-buffer size answered for both served sample rates.
inline constexpr uint64_t AUDREN_WORK_BUFFER_SIZE = 0x10000;

// The handler of "audren:u" in the service manager's table.
void audren_manager_handler(IpcSession* s, const IpcRequest* rq, IpcResponse* rs);
