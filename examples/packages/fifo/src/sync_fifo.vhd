-- Synchronous FIFO: one clock, first word fall-through on rd_data.
library ieee;
use ieee.std_logic_1164.all;

entity sync_fifo is
  generic (
    WIDTH : positive := 8;
    DEPTH : positive := 16
  );
  port (
    clk     : in  std_logic;
    rst     : in  std_logic;
    wr_en   : in  std_logic;
    wr_data : in  std_logic_vector(WIDTH - 1 downto 0);
    rd_en   : in  std_logic;
    rd_data : out std_logic_vector(WIDTH - 1 downto 0);
    empty   : out std_logic;
    full    : out std_logic
  );
end entity;

architecture rtl of sync_fifo is
  type mem_t is array (0 to DEPTH - 1) of std_logic_vector(WIDTH - 1 downto 0);
  signal mem   : mem_t;
  signal rd_ix : natural range 0 to DEPTH - 1 := 0;
  signal wr_ix : natural range 0 to DEPTH - 1 := 0;
  signal count : natural range 0 to DEPTH := 0;
begin
  empty   <= '1' when count = 0 else '0';
  full    <= '1' when count = DEPTH else '0';
  rd_data <= mem(rd_ix);

  process (clk)
    variable do_wr, do_rd : boolean;
  begin
    if rising_edge(clk) then
      if rst = '1' then
        rd_ix <= 0;
        wr_ix <= 0;
        count <= 0;
      else
        do_wr := wr_en = '1' and count < DEPTH;
        do_rd := rd_en = '1' and count > 0;
        if do_wr then
          mem(wr_ix) <= wr_data;
          wr_ix <= (wr_ix + 1) mod DEPTH;
        end if;
        if do_rd then
          rd_ix <= (rd_ix + 1) mod DEPTH;
        end if;
        if do_wr and not do_rd then
          count <= count + 1;
        elsif do_rd and not do_wr then
          count <= count - 1;
        end if;
      end if;
    end if;
  end process;
end architecture;
