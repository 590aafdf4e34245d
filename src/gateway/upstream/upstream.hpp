#pragma once
// The model's side of the gateway, all of it: the HTTP every request shares (fetch.hpp, over the HttpFetch
// libsoup answers in soup_fetch.hpp), which server and model answer and what its models see
// (discovery.hpp), and the streamed chat call (chat_call.hpp). Include the part needed instead where a file
// needs one: only soup_fetch.hpp brings libsoup.

#include "gateway/upstream/chat_call.hpp"
#include "gateway/upstream/discovery.hpp"
#include "gateway/upstream/fetch.hpp"
#include "gateway/upstream/soup_fetch.hpp"
