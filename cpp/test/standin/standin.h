// The stand-in services of the tests, benchmarks and tools: real servers of ours on loopback
// that speak the system's wire protocol in place of the registry, metadata and storage
// services. One class per service role; this header includes them all.
#pragma once

#include "standin/directory_service_registry.h"
#include "standin/metadata_service.h"
#include "standin/metrics_sink.h"
#include "standin/ping_responder.h"
#include "standin/request_signature.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/server_tls_context.h"
#include "standin/time_source_service.h"
#include "standin/user_management_service.h"
