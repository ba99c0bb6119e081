// Precompiled for the test executables: the libraries' header set and GoogleTest/GoogleMock.
#pragma once
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
