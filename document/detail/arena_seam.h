// Hooks that let tests make the arena fail where the system rarely does. Only
// tests include this; the product never calls it.
#pragma once

namespace document {

// Makes the next count mappings that any arena asks of the system fail, as if
// the address space were exhausted.
void failNextArenaMappings(int count);

}  // namespace document
