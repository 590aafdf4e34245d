#pragma once
// WebView2.h includes the Windows SDK's EventToken.h, which MinGW-w64 does not ship: its one type, as the
// SDK defines it. Only the WebView2 host's sources have this folder on their include path.

#include <stdint.h>

#ifndef __eventtoken_h__
#define __eventtoken_h__

typedef struct EventRegistrationToken {
    int64_t value;
} EventRegistrationToken;

#endif
