// Setting up the services for an engine: the areas the engine and the store
// reach them through (engine/upcalls.h) are registered with it.
#pragma once

class CAPI;

// Runs the HTTP layer's process-wide set-up, registers the process-wide
// areas (images, link previews), hands the engine its location,
// file-transfer, profile-picture and phone areas and applies their starting
// values (location thresholds, profile-picture limits). Called once per
// engine, after it is made and before it starts.
void services_setup(CAPI* engine);
