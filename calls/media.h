// The media object of the current call: its creation through the
// application's factory, the start of its media, mute, and the reports it
// makes through the engine's KestroCallObserver (CAPI::on_call_state,
// CAPI::on_call_data). The functions that work on the current call run with
// the call lock held.
//
// A media object may make its reports from inside an event it raised (an
// application behind ProxyRtc answers its on_call with call_observer_event),
// and an application's media object may raise such events under the call
// lock (ProxyRtc's are deferred until it is released): reports made on a thread
// between media_event_begin and media_event_end, and every later one while
// any still waits, are queued and handled by the worker in order
// (call_observer_drain).
#pragma once

#include <cstdint>

class CAPI;

// Creates the current call's media object when it has none: the video
// factory for a video call, else the audio one, with the early-media flag;
// then reset, listener, observer, mode 3, uid, flag 1 and start. 0, or -1
// when there is no factory or it made no object.
int create_rtc_call(CAPI* engine, int early);
// Starts media: marks it started; peer data of non-zero length goes to
// rtc_set_remote_data, else the media object is told to connect (once). 0,
// or non-zero when the call has no media object.
int make_rtc_call(CAPI* engine, uint32_t peer_uid, const void* data, uint32_t len);
// Tells the media object the named tracks' mute state in one rtc_mute and
// records what it was told.
void rtc_call_mute(CAPI* engine, int audio, int audio_muted, int video, int video_muted);

// Marks the calling thread as inside a media object's event (nested calls
// count).
void media_event_begin(void);
void media_event_end(void);
// Handles the queued reports, oldest first. Worker thread, no lock held.
void call_observer_drain(CAPI* engine);
