#pragma once

// Workbooks and separated text of exported data sets.
