-- One row per backup run. filesize is 64-bit: a 32-bit column wraps at
-- 2 GiB.
CREATE TABLE BACKUPLOG (
  filename VARCHAR(255),
  fullpath VARCHAR(255),
  backupdate TIMESTAMP,
  servername VARCHAR(60),
  filesize BIGINT,
  starttime TIMESTAMP,
  stoptime TIMESTAMP,
  duration VARCHAR(8)
);
