// The release of this program.
#pragma once

// Release numbers and revision of this program.
constexpr int QEB_RELEASE = 15;
constexpr int QEB_LEVEL = 1;
constexpr int QEB_VARIANT = 1;
