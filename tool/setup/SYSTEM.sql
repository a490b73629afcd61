-- The backup window's settings; the window uses the first row.
CREATE TABLE SYSTEM (
  backuptopath VARCHAR(255),
  backupfrom VARCHAR(255),
  servername VARCHAR(60),
  misc1 SHORTSTRING(20),
  misc5 SHORTSTRING(20),
  copybackup BOOLEAN,
  copytodir VARCHAR(255),
  ftpbackup BOOLEAN,
  ftpserver VARCHAR(100),
  ftpuser VARCHAR(60),
  ftppassword VARCHAR(60),
  ftpuploaddir VARCHAR(255),
  startbackupat TIME
);
