// An engine pointed at a loopback test service, the one set-up shared by the
// tests that run whole engines against it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "support/test_service.h"
#include "support/test_token.h"

class CAPI;
class INotify;

// Sets the engine up to log in to the service as the token's user: device
// (platform 3, app_id: the service's application id), listener (channel 0,
// the default), the service's CA when it speaks TLS, host 127.0.0.1 on *port
// (the caller keeps the port: the engine reads it at every attempt), the
// reachability probe's sites at 127.0.0.1 on the port's value now, the
// token (NULL: none, as an application that opens its database first). The
// engine is not started. 0, or -1 at the first step that failed.
int loopback_engine_setup(CAPI* engine, const TestService* service, const char* app_id, uint16_t* port,
                          INotify* listener, const TestToken* token);

// Waits until none of the engines awaits a reply from the service. A test
// that moves the engine clock past a response time-out first waits for
// this: on a slow machine an acknowledgement still on its way would
// otherwise count as missing and the connection would be dropped. False
// when one still waits after ms.
bool wait_answered(std::initializer_list<CAPI*> engines, int ms = 20000);
