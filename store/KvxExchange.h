#pragma once

// The exchange text of a project's documents.
