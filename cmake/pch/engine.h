// The common headers and the engine's own most included ones (the engine
// context, messages, storage rows, the database agent, the async toolkit's
// race and spawn, the protocol's generated message classes), precompiled once
// per build for the engine library and, in test.h, for every test. Parsing
// them took about a third of a test file's compile time; the generated
// protocol header alone took a second or more in each file that included it.
#pragma once

#include "cmake/pch/common.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "engine/proto/vmsp_msg.pb.h"
#include "engine/src/engine_config/engine_config.h"
#include "engine/src/engine_context/engine_context.h"
#include "engine/src/engine_def/conversation.h"
#include "engine/src/engine_env/engine_env.h"
#include "engine/src/platform/race.h"
#include "engine/src/platform/spawn.h"
#include "engine/src/status/status_manager.h"
#include "engine/src/storage/sqldb/db_job.h"
#include "engine/src/storage/sqldb/db_statements.h"
#include "engine/src/storage/sqldb/models.h"
#include "engine/src/store/db_agent.h"
#include "engine/src/vmsp/message/error_record.h"
#include "engine/src/vmsp/message/message_box.h"
