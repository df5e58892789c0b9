// File transfers as the engine's life cycle reaches them.
#pragma once

class CAPI;

// Marks every running file transfer stopped and waits 500 ms for them to
// notice. Called by stop while the server connection is open.
void file_transfer_stop_all(CAPI* engine);
