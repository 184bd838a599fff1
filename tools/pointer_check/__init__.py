"""The pointer check: judges another counted_pointer.hpp by what it does."""
