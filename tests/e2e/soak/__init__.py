"""Load and observation helpers of the soak test (test_soak.py)."""
