// The engine set and GoogleTest/GoogleMock, precompiled once per build for
// every test and benchmark file and their helpers (see cmake/pch.cmake).
#pragma once

#include "cmake/pch/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
