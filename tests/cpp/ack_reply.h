// What the request tests' requests wait for, shared by them.
#pragma once

#include "engine/connection.h"

// The reply of a command request: the node's ACKNOWLEDGE that carries the
// request's tag.
inline vartel::ReplySpec AckReply() {
    vartel::ReplySpec reply;
    reply.filter.type_mask = 1ULL << ACKNOWLEDGE;
    reply.filter.tag_type_mask = 1ULL << ACKNOWLEDGE;
    reply.assign_tag = true;
    return reply;
}
