// The engine set, GoogleTest/GoogleMock and the test helpers that most test
// files include (temporary folders, the developer-log recorder, the user
// database fixture), precompiled once per build for every test and benchmark
// file and their helpers (see cmake/pch.cmake). The async test utilities stay
// out: their namespace vlim::testing would hide GoogleTest's ::testing in
// every file inside namespace vlim.
#pragma once

#include "cmake/pch/engine.h"

#include <condition_variable>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/dev_log_recorder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_db_fixture.h"
