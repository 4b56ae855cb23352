// Vendor video links: a "qzhd://" link (fields separated by "|", the media identifier
// between the first and the second "|") becomes an MP4 address through the vendor's
// transcoding service.
//
// Threads and locks: the main thread, through the task operations' converter
// (tasks_set_link_resolvers), without ctx->lock; it shares no state and blocks for one
// exchange (5 s per step).
//
// Settings:
//   TARSA_VIDEO_HOST         transcoding service host[:port] (default "video.tarsa-cloud.net")
//   TARSA_VIDEO_ACCESS_KEY   client access key, 16 letters and digits (default "TarsaAccessKey16")
//   TARSA_VIDEO_SIGN_SUFFIX  signing suffix, 25 letters, digits and "_" (default "tarsa_video_sign_suffix25")
#pragma once

#include <cstddef>

// Results of url_qzhd_2_mp4 besides 0 and the step offsets of net/cloud_call.h
// (-3 endpoint, r - 1000, r - 3000, r - 2000).
constexpr int QZHD_ERR_ARGS = -1;       // link or output missing, or size 0
constexpr int QZHD_ERR_POOL = -2;       // no memory pool
constexpr int QZHD_ERR_NO_ID = -4;      // the link does not hold two "|"
constexpr int QZHD_ERR_NOT_JSON = -5;   // the reply body is not JSON
constexpr int QZHD_ERR_NO_URL = -6;     // the reply has no "video_url"
constexpr int QZHD_ERR_NOT_TEXT = -7;   // "video_url" is not a string
constexpr int QZHD_ERR_TOO_LONG = -8;   // the address does not fit the output: nothing is copied

// Output format code asked for; part of the signed text.
constexpr const char* QZHD_OUTPUT_FORMAT = "3114";

// Asks the transcoding service for the MP4 address of `link`. 0 with the address in
// `out` (zero-terminated); a negative code above with `out` untouched. The signature is
// the MD5 of access key + media identifier + "3114" + suffix over the identifier as it
// stands in the link; the identifier is percent-encoded in the query. Nothing is logged.
int url_qzhd_2_mp4(const char* link, char* out, size_t out_size);
