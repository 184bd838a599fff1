// Empty: its target exists for the standard headers it precompiles.
