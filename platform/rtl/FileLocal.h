#pragma once

// Unity batches define KV_UNIT per source file (UNITY_BUILD_UNIQUE_ID), so each
// file's helpers in namespace KV_UNIT stay apart; a file built alone needs a name.
#ifndef KV_UNIT
#define KV_UNIT kv_unit
#endif
