# The Windows program's tests (scripts/windows.sh builds them, scripts/test.sh runs them under Wine).
