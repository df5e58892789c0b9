// The media object of the current call: its creation through the
// application's factory, the start of its media, mute, and the reports it
// makes through the engine's KestroCallObserver (CAPI::on_call_state,
// CAPI::on_call_data). Every function here runs with the call lock held.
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
