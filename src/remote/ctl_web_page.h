// The web page of `tarsa_ctl serve`, built into the program: one HTML page, its style
// sheet and its script (ctl_web_page.cpp). Read-only data; any thread.
#pragma once

extern const char kCtlWebHtml[];
extern const char kCtlWebCss[];
extern const char kCtlWebJs[];
